/*
 * Binds the generic lookup and gunzip code to the built-in file table, keeping no state itself.
 */
#include "client/assets/assets.h"

#include <algorithm>

#include "client/assets/store.h"

namespace holvo::client::assets {

util::Result<std::string> Asset(std::string_view name) { return detail::Find(detail::StoredFiles(), name); }

std::vector<std::string> AssetNames() {
  std::vector<std::string> names;
  for (const auto& f : detail::StoredFiles()) names.emplace_back(f.path);
  // Sorts the copied names; the stored table keeps its own order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace holvo::client::assets
