// The body record of one message: its bytes for the page, and for JSON,
// XML and URL-encoded form bodies whether they parse, and where not.
#pragma once

#include <memory>
#include <string_view>

#include "client/views/web/serialize.h"
#include "proto/http_txn.h"

namespace holvo::client::views::web {

// truncated tells that body is only the first part of a longer body. The
// record points into body when owner keeps it alive, else keeps a copy.
SerializedBody makeBody(const proto::Header& header, std::string_view body, bool truncated = false,
                        std::shared_ptr<const void> owner = nullptr);

}  // namespace holvo::client::views::web
