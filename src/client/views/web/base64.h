// Standard Base64 (RFC 4648: "+" and "/", "=" padding, no line breaks).
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace holvo::web {

std::string Base64Encode(std::string_view data);

// Strict: only the standard alphabet, with the padding in place.
util::Result<std::string> Base64Decode(std::string_view text);

}  // namespace holvo::web
