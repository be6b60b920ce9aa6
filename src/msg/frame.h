// Messages on a connection: each frame is an 8-byte little-endian length,
// then the envelope's JSON text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "conn/conn.h"
#include "msg/msg.h"
#include "util/error.h"

namespace holvo::msg {

// A frame body larger than this is refused before anything is allocated.
inline constexpr std::int64_t kMaxFrameLength = 1 << 20;

// One frame on a connection, length and body in one write; one writer per
// connection at a time. The second form puts `after` (raw bytes for the
// peer to read once it has the frame) into that same write.
boost::asio::awaitable<util::Error> WriteMsg(conn::Conn& c, const Message& m);
boost::asio::awaitable<util::Error> WriteMsg(conn::Conn& c, const Message& m, std::string_view after);

// Reading: one reader of frames for both programs. A length over maxLength
// is refused before anything is allocated, and the body is held only as
// far as its bytes have come. The debug line shows the message with its
// secrets masked, as writing does.
boost::asio::awaitable<util::Result<std::string>> readMsgShared(conn::Conn& c,
                                                                std::int64_t maxLength = kMaxFrameLength);
boost::asio::awaitable<util::Result<std::optional<Message>>> ReadMsg(conn::Conn& c);
template <class T>
boost::asio::awaitable<util::Error> ReadMsgInto(conn::Conn& c, T& into);

// A frame as a server reads it, telling a body that did not decode from a
// connection that failed.
struct Frame {
  Frame() = default;
  // The message; nullopt for a null payload or a failure. A body that was
  // framed well but did not decode keeps what did decode here, with err
  // set and undecodable true: the connection itself is still in step.
  std::optional<Message> message;
  util::Error err;
  bool undecodable = false;
};
boost::asio::awaitable<Frame> ReadFrame(conn::Conn& c, std::int64_t maxLength);

}  // namespace holvo::msg
