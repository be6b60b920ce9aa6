// Standard Base64 (RFC 4648: "+" and "/", "=" padding, no line breaks).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "util/error.h"

namespace holvo::util {

std::string Base64Encode(std::string_view data);

// The length of the Base64 text of n bytes.
constexpr std::size_t Base64Length(std::size_t n) { return (n + 2) / 3 * 4; }

// Writes the Base64 text of the pieces, taken as one string, at out, which
// has room for Base64Length of their total size; returns the text's end.
// For text written straight into a larger buffer (a JSON record).
char* Base64EncodeTo(char* out, std::initializer_list<std::string_view> pieces);

// Strict: only the standard alphabet, with the padding in place.
util::Result<std::string> Base64Decode(std::string_view text);

}  // namespace holvo::util
