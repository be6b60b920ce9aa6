// The asset store: files kept inside the program (the inspector's page,
// styles, scripts and icons, and the built-in CA certificates), stored
// gzip-compressed and looked up by path such as "assets/client/page.html".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace holvo::client::assets {

// The file's bytes, decompressed afresh into a new buffer on every call.
// Backslashes in name are read as slashes. Errors: "Asset %s not found",
// "Asset %s can't read by error: %v".
util::Result<std::string> Asset(std::string_view name);

// Every stored path, sorted.
std::vector<std::string> AssetNames();

}  // namespace holvo::client::assets
