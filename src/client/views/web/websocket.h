// The live feed: a WebSocket (RFC 6455) over which every message of the
// hub reaches an open inspector page, one text frame per message. One read
// is kept pending on it all along, so a ping is answered and a page's
// close frame is answered and drops the page at once; a page that stops
// reading is dropped when a send outlasts the bound.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "client/views/web/exchange.h"
#include "client/views/web/security.h"
#include "log/logger.h"
#include "util/broadcast.h"

namespace holvo::client::views::web {

// A message of the feed: one text shared by every page it goes to, so the
// hub hands each page a pointer, not a copy of a record that may be large.
using FeedMessage = std::shared_ptr<const std::string>;

// How long one message may take to reach a page before the page is
// dropped, so that a page that stops reading can't hold up the others.
inline constexpr std::chrono::milliseconds kWebSocketSendTimeout = std::chrono::seconds(10);
// How long a page may stay silent before it is sent a ping, and dropped
// when it still sends nothing: a page whose machine went away closes
// nothing.
inline constexpr std::chrono::milliseconds kWebSocketIdleTimeout = std::chrono::seconds(60);
// The largest message a page may send; pages have nothing to say, and
// what they send is dropped.
inline constexpr std::size_t kWebSocketMaxIncoming = 4096;

// Why the request is not an acceptable opening handshake, or "" when it is.
// Only pages of the inspector itself may connect: no Origin, or one of
// served.
std::string CheckHandshake(const Request& req, const std::vector<Origin>& served);

struct WebSocketTimeouts {
  std::chrono::milliseconds send = kWebSocketSendTimeout;
  std::chrono::milliseconds idle = kWebSocketIdleTimeout;
};

// Upgrades the connection and forwards the hub's messages until a send
// fails or the page leaves. A refused handshake is answered with 400 and
// logged.
boost::asio::awaitable<void> ServeWebSocket(Exchange& ex, std::shared_ptr<util::Broadcast<FeedMessage>> hub,
                                            const std::vector<Origin>& served, WebSocketTimeouts timeouts,
                                            log::Logger& logger);

}  // namespace holvo::client::views::web
