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

// The records have constructors (every argument optional, in field order)
// instead of being aggregates: GCC 12 destroys a braced aggregate temporary
// twice when it appears in a co_await expression, as in
// `co_await WriteMsg(c, RegProxy{id})`.
struct Auth {
  explicit Auth(std::string version = {}, std::string mmVersion = {}, std::string user = {},
                std::string password = {}, std::string os = {}, std::string arch = {}, std::string clientId = {})
      : Version(std::move(version)), MmVersion(std::move(mmVersion)), User(std::move(user)),
        Password(std::move(password)), OS(std::move(os)), Arch(std::move(arch)), ClientId(std::move(clientId)) {}
  std::string Version, MmVersion, User, Password, OS, Arch, ClientId;
};
// MuxToken is holvod's own: set, it offers multiplexed connections, which
// present it in RegMux. Other servers never send it, and an empty one is
// not written, so the record reads and writes as it always has.
struct AuthResp {
  explicit AuthResp(std::string version = {}, std::string mmVersion = {}, std::string clientId = {},
                    std::string error = {}, std::string muxToken = {})
      : Version(std::move(version)), MmVersion(std::move(mmVersion)), ClientId(std::move(clientId)),
        Error(std::move(error)), MuxToken(std::move(muxToken)) {}
  std::string Version, MmVersion, ClientId, Error, MuxToken;
};
struct ReqTunnel {
  explicit ReqTunnel(std::string category = {}, std::string reqId = {}, std::string protocol = {},
                     std::string hostname = {}, std::string subdomain = {}, std::string httpAuth = {},
                     std::uint16_t remotePort = 0)
      : Category(std::move(category)), ReqId(std::move(reqId)), Protocol(std::move(protocol)),
        Hostname(std::move(hostname)), Subdomain(std::move(subdomain)), HttpAuth(std::move(httpAuth)),
        RemotePort(remotePort) {}
  std::string Category, ReqId, Protocol, Hostname, Subdomain, HttpAuth;
  std::uint16_t RemotePort = 0;
};
struct NewTunnel {
  explicit NewTunnel(std::string reqId = {}, std::string url = {}, std::string protocol = {}, std::string error = {})
      : ReqId(std::move(reqId)), Url(std::move(url)), Protocol(std::move(protocol)), Error(std::move(error)) {}
  std::string ReqId, Url, Protocol, Error;
};
struct ReqProxy {};
struct RegProxy {
  explicit RegProxy(std::string clientId = {}) : ClientId(std::move(clientId)) {}
  std::string ClientId;
};
struct StartProxy {
  explicit StartProxy(std::string url = {}, std::string clientAddr = {})
      : Url(std::move(url)), ClientAddr(std::move(clientAddr)) {}
  std::string Url, ClientAddr;
};
struct Ping {};
struct Pong {};
// The first message of a multiplexed connection, sent only to a server
// that offered one: the client and the token of its live session.
struct RegMux {
  explicit RegMux(std::string clientId = {}, std::string muxToken = {})
      : ClientId(std::move(clientId)), MuxToken(std::move(muxToken)) {}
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
boost::asio::awaitable<util::Result<std::string>> readMsgShared(conn::Conn& c);
boost::asio::awaitable<util::Result<std::optional<Message>>> ReadMsg(conn::Conn& c);
template <class T>
boost::asio::awaitable<util::Error> ReadMsgInto(conn::Conn& c, T& into);

}  // namespace holvo::msg
