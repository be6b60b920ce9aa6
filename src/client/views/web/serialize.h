// The JSON records that the inspector page reads: one per transaction,
// and the payload written into the page. Members come out in the order
// declared here; name-to-values maps list their names in byte order.
#pragma once

#include "util/utf8.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/mvc/mvc.h"
#include "client/views/web/form.h"
#include "proto/http_txn.h"

namespace holvo::web {

struct SerializedBody {
  std::string RawContentType;
  std::string ContentType;
  std::string Text;  // the body in Base64
  std::int64_t Length = 0;
  std::string Error;
  std::int64_t ErrorOffset = 0;
  std::optional<Values> Form;
  bool Truncated = false;  // Text holds only the first part of a longer body
};

struct SerializedRequest {
  std::string Raw;  // the wire form in Base64
  std::string MethodPath;
  Values Params;
  proto::Header Header;
  SerializedBody Body;
  bool Binary = false;
};

struct SerializedResponse {
  std::string Raw;
  std::string Status;
  std::optional<proto::Header> Header;  // null until the response arrives
  SerializedBody Body;
  bool Binary = false;
};

struct SerializedTxn {
  std::string Id;
  std::int64_t Duration = 0;
  std::int64_t Start = 0;
  mvc::ConnectionContext ConnCtx;
  SerializedRequest Req;
  SerializedResponse Resp;
};

using util::ValidUtf8;

std::string ToJson(const SerializedTxn& txn);
std::string TunnelJson(const mvc::Tunnel& tunnel);
// {"Txns":[...],"UiState":{"Tunnels":[...]}}
std::string PayloadJson(const std::vector<const SerializedTxn*>& txns,
                        const std::vector<mvc::Tunnel>& tunnels);

}  // namespace holvo::web
