// The directory's keys and the JSON of its values. Digests travel in
// Base64 inside the JSON; a value that does not parse is treated as absent
// (it cannot be ours, and it must not stop a node).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace holvo::cluster {

struct Keys {
  std::string prefix;  // without a trailing "/"

  std::string All() const { return prefix + "/"; }
  std::string Nodes() const { return prefix + "/nodes/"; }
  std::string Clients() const { return prefix + "/clients/"; }
  std::string Tunnels() const { return prefix + "/tunnels/"; }
  std::string Node(std::string_view name) const { return Nodes() + std::string(name); }
  std::string Client(std::string_view key) const { return Clients() + std::string(key); }
  std::string Tunnel(std::string_view url) const { return Tunnels() + std::string(url); }
};

struct ClientRecord {
  std::string node;
  std::string tokenDigest;  // raw bytes
};

struct TunnelRecord {
  std::string client;  // ClientKey
  std::string protocol;
  std::string authDigest;  // raw bytes; empty without basic auth
  // The key of the request that the name answered (its fields but the
  // request id; no secret): the client asks again with the same fields
  // after it reconnects, to whichever node, and gets the same name.
  // Empty in a record written without one.
  std::string request{};
};

std::string EncodeClient(const ClientRecord& record);
std::optional<ClientRecord> DecodeClient(std::string_view value);
std::string EncodeTunnel(const TunnelRecord& record);
std::optional<TunnelRecord> DecodeTunnel(std::string_view value);

// Compares two digests in constant time.
bool SameDigest(std::string_view a, std::string_view b);

}  // namespace holvo::cluster
