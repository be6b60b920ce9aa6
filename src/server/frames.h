// Reading control messages on the server side. Clients send secrets in
// their messages (the auth token in Auth, tunnel credentials in
// ReqTunnel), so frames are read here without the message library's debug
// trace, which prints every frame body; only the type is logged.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "conn/conn.h"
#include "msg/msg.h"
#include "util/error.h"

namespace holvo::server {

// One frame, decoded; bodies over msg::kMaxFrameLength are refused.
// nullopt (without an error) for a null payload.
boost::asio::awaitable<util::Result<std::optional<msg::Message>>> ReadMessage(conn::Conn& c);

}  // namespace holvo::server
