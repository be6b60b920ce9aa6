// Small text helpers that several packages need with the same rules.
#pragma once

#include <string>
#include <string_view>

namespace holvo::util {

// The system's text for an errno value as our messages write it: in lower
// case ("no such file or directory").
std::string ErrnoText(int err);

// Whether a and b are equal ignoring ASCII case, as header names and the
// control messages' field names are compared.
bool EqualFold(std::string_view a, std::string_view b);

// s with its ASCII letters in lower case, whatever the locale: for schemes,
// host names, header values and other protocol words.
std::string AsciiLower(std::string_view s);

// The bytes as lower-case hex, two digits each: for ids, tags and digests.
std::string HexEncode(std::string_view bytes);

}  // namespace holvo::util
