// URL-encoded forms and query strings.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace holvo::client::views::web {

// Field names (sorted) with their values in the order they came.
using Values = std::map<std::string, std::vector<std::string>>;

// Percent-decodes s with "+" read as a blank. Error: invalid URL escape "%zz".
util::Result<std::string> QueryUnescape(std::string_view s);

// Fields separated by "&" or ";", empty ones skipped, name and value split
// at the first "=". A field with a malformed escape is left out; the error
// of the first one is returned beside the rest.
util::Result<Values> ParseQuery(std::string_view query);

}  // namespace holvo::client::views::web
