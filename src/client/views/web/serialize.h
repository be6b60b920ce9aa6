// The JSON records that the inspector page reads: one per transaction,
// and the payload written into the page. Members come out in the order
// declared here; name-to-values maps list their names in byte order.
#pragma once

#include "util/utf8.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/mvc/mvc.h"
#include "client/views/web/form.h"
#include "proto/http_txn.h"

namespace holvo::client::views::web {

// Bytes that a record shows as Base64 text, kept as they were captured
// and encoded only when a record is written, straight into its JSON. One
// text in up to three pieces (a wire form's head, body and tail): the large
// middle one points into the captured message, which owner keeps alive.
struct CapturedBytes {
  std::string head;
  std::string_view body;
  std::string tail;
  std::shared_ptr<const void> owner;

  std::size_t size() const { return head.size() + body.size() + tail.size(); }
  // The bytes in one string (what a replay sends).
  std::string Join() const;
  // The Base64 text, as a record shows it.
  std::string Base64() const;
};

struct SerializedBody {
  std::string RawContentType;
  std::string ContentType;
  CapturedBytes Text;  // the body, shown in Base64
  std::int64_t Length = 0;
  std::string Error;
  std::int64_t ErrorOffset = 0;
  std::optional<Values> Form;
  bool Truncated = false;  // Text holds only the first part of a longer body
  // A gzip or deflate body decoded for display; Error and ErrorOffset are
  // about these bytes then.
  struct DecodedText {
    std::string Encoding;
    std::string Bytes;
    bool Binary = false;  // not valid UTF-8
    bool Truncated = false;
  };
  std::optional<DecodedText> Decoded;
};

struct SerializedRequest {
  CapturedBytes Raw;  // the wire form, shown in Base64
  std::string MethodPath;
  Values Params;
  // The captured message's own fields, shared with it rather than copied.
  std::shared_ptr<const proto::Header> Header;
  SerializedBody Body;
  bool Binary = false;
};

struct SerializedResponse {
  CapturedBytes Raw;
  std::string Status;
  std::shared_ptr<const proto::Header> Header;  // null until the response arrives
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

// The length of the Base64 texts of a record's request or response.
std::size_t TextsLength(const SerializedRequest& r);
std::size_t TextsLength(const SerializedResponse& r);

std::string ToJson(const SerializedTxn& txn);
// {"Txns":[...],"UiState":{"Tunnels":[...]}}
std::string PayloadJson(const std::vector<const SerializedTxn*>& txns,
                        const std::vector<mvc::Tunnel>& tunnels);

}  // namespace holvo::client::views::web
