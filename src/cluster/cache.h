// The local copy of the directory: nodes, clients and tunnels as the last
// read and the watch since have shown them, at a known revision. A visitor
// looks its owner up here, without a round trip to etcd.
//
// One executor changes it (the directory's); Lookup and NodeAddress are
// safe from any thread (visitors arrive on the connection loops). Client,
// Tunnel, TunnelsOf, TunnelsTouchedBy and Urls are for the changing
// executor only: what they return stays valid until the next change.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/directory.h"
#include "cluster/records.h"
#include "etcd/client.h"

namespace holvo::cluster {

class Cache {
 public:
  explicit Cache(Keys keys) : keys_(std::move(keys)) {}

  // What one change touched, for the checks of what this node holds.
  struct Touched {
    enum class Kind { None, Node, Client, Tunnel };
    Kind kind = Kind::None;
    std::string name;  // node name, client key or url
  };

  // Replaces everything with a fresh read of the whole directory.
  void Reset(const std::vector<etcd::KeyValue>& kvs, std::int64_t revision);
  Touched Apply(const etcd::WatchEvent& event);
  // A batch (or a progress notice) tells the store's revision.
  void Advance(std::int64_t revision);
  std::int64_t Revision() const;

  std::optional<Owner> Lookup(std::string_view url, std::string_view self) const;
  std::optional<std::string> NodeAddress(std::string_view node) const;
  // Whether a node of the cluster is reached at address.
  bool HasNodeAt(std::string_view address) const;
  const ClientRecord* Client(std::string_view key) const;
  const TunnelRecord* Tunnel(std::string_view url) const;
  std::vector<std::string> TunnelsOf(std::string_view clientKey) const;
  // The tunnels whose owner a change may have moved: the tunnel itself,
  // a client's tunnels, or those of every client on a node.
  std::vector<std::string> TunnelsTouchedBy(const Touched& touched) const;
  std::vector<std::string> Urls() const;

 private:
  Touched put(const std::string& key, const std::string& value);
  Touched erase(const std::string& key);

  const Keys keys_;
  // Taken shared by the readers from other threads, exclusive by changes.
  mutable std::shared_mutex mu_;
  std::int64_t revision_ = 0;
  std::map<std::string, std::string, std::less<>> nodes_;  // name -> address
  std::map<std::string, ClientRecord, std::less<>> clients_;
  std::map<std::string, TunnelRecord, std::less<>> tunnels_;
};

}  // namespace holvo::cluster
