// Control messages: the records that the client and the tunnel server
// exchange, each written as a JSON envelope {"Type":..,"Payload":{..}}
// (frame.h puts them on a connection, unpack.h reads envelopes back).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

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

// The envelope's JSON text.
std::string Pack(const Message& m);

}  // namespace holvo::msg
