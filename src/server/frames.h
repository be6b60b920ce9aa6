// Reading control messages on the server side. Clients send secrets in
// their messages (the auth token in Auth, tunnel credentials in
// ReqTunnel, their id), so frames are read here without the message
// library's debug trace, which prints every frame body; only the type is
// logged.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>

#include "conn/conn.h"
#include "msg/msg.h"
#include "util/error.h"

namespace holvo::server {

struct Frame {
  Frame() = default;
  // The message; nullopt for a null payload or a failure. A body that was
  // framed well but did not decode keeps what did decode here, with err
  // set and undecodable true: the connection itself is still in step.
  std::optional<msg::Message> message;
  util::Error err;
  bool undecodable = false;
};

// One frame. A body announced longer than maxLength is refused before any
// of it is read; a longer bound is no promise of memory: the body is held
// only as far as its bytes have come.
boost::asio::awaitable<Frame> ReadMessage(conn::Conn& c, std::size_t maxLength);

}  // namespace holvo::server
