// The live feed: a WebSocket (RFC 6455) over which every message of the
// hub reaches an open inspector page, one text frame per message. The
// server never reads from it; a page that is gone is noticed when a send
// fails, and one that stops reading when a send outlasts the bound.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "client/views/web/exchange.h"
#include "log/logger.h"
#include "util/broadcast.h"

namespace holvo::web {

// A message of the feed: one text shared by every page it goes to, so the
// hub hands each page a pointer, not a copy of a record that may be large.
using FeedMessage = std::shared_ptr<const std::string>;

// How long one message may take to reach a page before the page is
// dropped, so that a page that stops reading can't hold up the others.
inline constexpr std::chrono::milliseconds kWebSocketSendTimeout = std::chrono::seconds(10);

// Why the request is not an acceptable opening handshake, or "" when it is.
// Only pages of the inspector itself may connect: no Origin, or an Origin
// whose host and port are the Host header (letters in any case).
std::string CheckHandshake(const Request& req);

// Upgrades the connection and forwards the hub's messages until a send
// fails. A refused handshake is answered with 400 and logged.
boost::asio::awaitable<void> ServeWebSocket(Exchange& ex, std::shared_ptr<util::Broadcast<FeedMessage>> hub,
                                            std::chrono::milliseconds sendTimeout, log::Logger& logger);

}  // namespace holvo::web
