// Control messages: the records that the client and the tunnel server
// exchange, each written as a JSON envelope {"Type":..,"Payload":{..}}
// behind an 8-byte little-endian length.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "conn/conn.h"
#include "util/error.h"

namespace holvo::msg {

struct Auth {
  std::string Version, MmVersion, User, Password, OS, Arch, ClientId;
};
// MuxToken is holvod's own: set, it offers multiplexed connections, which
// present it in RegMux. Other servers never send it, and an empty one is
// not written, so the record reads and writes as it always has.
struct AuthResp {
  std::string Version, MmVersion, ClientId, Error;
  std::string MuxToken = {};
};
struct ReqTunnel {
  std::string Category, ReqId, Protocol, Hostname, Subdomain, HttpAuth;
  std::uint16_t RemotePort = 0;
};
struct NewTunnel {
  std::string ReqId, Url, Protocol, Error;
};
struct ReqProxy {};
struct RegProxy {
  std::string ClientId;
};
struct StartProxy {
  std::string Url, ClientAddr;
};
struct Ping {};
struct Pong {};
// The first message of a multiplexed connection, sent only to a server
// that offered one: the client and the token of its live session.
struct RegMux {
  std::string ClientId, MuxToken;
};

using Message =
    std::variant<Auth, AuthResp, ReqTunnel, NewTunnel, RegProxy, ReqProxy, StartProxy, Ping, Pong, RegMux>;

// The record's type name as written in the envelope ("Auth", ...).
std::string TypeName(const Message& m);

// The registry that turns an envelope's Type back into a record: each name
// with a factory of an empty record, in registration order. Filled before
// any connection exists; read-only afterwards.
struct TypeEntry {
  std::string_view name;
  Message (*make)();
};
const std::vector<TypeEntry>& TypeMap();

// "&{v1 v2 ...}": a message's field values in order, as logged.
std::string Describe(const Message& m);

// A frame body larger than this is refused before anything is allocated.
inline constexpr std::int64_t kMaxFrameLength = 1 << 20;

// The envelope's JSON text.
std::string Pack(const Message& m);

// Decoding a frame body. Unpack makes the record that the envelope's Type
// names (nullopt for a null payload); UnpackInto fills the caller's record
// whatever the Type.
util::Result<std::optional<Message>> Unpack(std::string_view body);
template <class T>
util::Error UnpackInto(std::string_view body, T& into);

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
