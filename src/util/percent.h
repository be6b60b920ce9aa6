// Undoing URL percent-escapes, for paths and for query strings and forms
// (where "+" also stands for a space).
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace holvo::util {

// The text with every %XX turned into its byte; "invalid URL escape %q" for
// a malformed escape.
Result<std::string> PercentDecode(std::string_view s, bool plusIsSpace);

}  // namespace holvo::util
