/*
 * Keeps three maps, filled by a whole read and then changed by single watch events, and answers
 * questions about owners from them. Each key is sorted by its prefix into nodes, clients or
 * tunnels, and the change reports what it touched, which TunnelsTouchedBy turns into URLs. A
 * tunnel names only its client and a client only its node, so Lookup follows that chain each time
 * and one client write moves all its tunnels.
 */
#include "cluster/cache.h"

namespace holvo::cluster {

namespace {

// The rest of key after prefix, or nothing when key is not under it.
std::optional<std::string> under(std::string_view key, std::string_view prefix) {
  // A key equal to the prefix is refused too, so no entry gets an empty name: under "/a/", "/a/b"
  // gives "b" and "/a/" gives nothing.
  if (key.size() <= prefix.size() || key.substr(0, prefix.size()) != prefix) return std::nullopt;
  return std::string(key.substr(prefix.size()));
}

}  // namespace

void Cache::Reset(const std::vector<etcd::KeyValue>& kvs, std::int64_t revision) {
  std::unique_lock lock(mu_);
  nodes_.clear();
  clients_.clear();
  tunnels_.clear();
  // put takes no lock itself. The one held here spans the clearing and the refill, so a locked
  // reader never meets half-filled maps.
  for (const auto& kv : kvs) put(kv.key, kv.value);
  // Assigned, where Apply and Advance take the maximum: the maps now hold just this read, even if
  // its revision is lower.
  revision_ = revision;
}

Cache::Touched Cache::Apply(const etcd::WatchEvent& event) {
  std::unique_lock lock(mu_);
  revision_ = std::max(revision_, event.kv.modRevision);
  return event.type == etcd::WatchEvent::Type::Put ? put(event.kv.key, event.kv.value) : erase(event.kv.key);
}

void Cache::Advance(std::int64_t revision) {
  std::unique_lock lock(mu_);
  revision_ = std::max(revision_, revision);
}

std::int64_t Cache::Revision() const {
  std::shared_lock lock(mu_);
  return revision_;
}

Cache::Touched Cache::put(const std::string& key, const std::string& value) {
  using K = Touched::Kind;
  if (auto name = under(key, keys_.Nodes())) {
    nodes_[*name] = value;
    return {K::Node, *name};
  }
  if (auto client = under(key, keys_.Clients())) {
    // A value that does not parse is nobody's: the entry goes.
    if (auto record = DecodeClient(value)) {
      clients_[*client] = std::move(*record);
    } else {
      clients_.erase(*client);
    }
    // Reported even when the record was dropped, because the client's tunnels have then lost their
    // owner.
    return {K::Client, *client};
  }
  if (auto url = under(key, keys_.Tunnels())) {
    if (auto record = DecodeTunnel(value)) {
      tunnels_[*url] = std::move(*record);
    } else {
      tunnels_.erase(*url);
    }
    return {K::Tunnel, *url};
  }
  // A key under none of the three prefixes changes nothing and yields Kind::None.
  return {};
}

Cache::Touched Cache::erase(const std::string& key) {
  using K = Touched::Kind;
  if (auto name = under(key, keys_.Nodes())) {
    nodes_.erase(*name);
    return {K::Node, *name};
  }
  if (auto client = under(key, keys_.Clients())) {
    clients_.erase(*client);
    return {K::Client, *client};
  }
  if (auto url = under(key, keys_.Tunnels())) {
    tunnels_.erase(*url);
    return {K::Tunnel, *url};
  }
  return {};
}

std::optional<Owner> Cache::Lookup(std::string_view url, std::string_view self) const {
  std::shared_lock lock(mu_);
  auto tunnelAt = tunnels_.find(url);
  if (tunnelAt == tunnels_.end()) return std::nullopt;
  const TunnelRecord* tunnel = &tunnelAt->second;
  // A client's tunnels go with it: the owner is the client's node.
  auto clientAt = clients_.find(tunnel->client);
  // A tunnel can still be in the map after its client has gone; it counts as unowned from that
  // moment.
  if (clientAt == clients_.end()) return std::nullopt;
  const ClientRecord* client = &clientAt->second;
  Owner owner;
  owner.url = std::string(url);
  owner.node = client->node;
  auto node = nodes_.find(client->node);
  // An unregistered node leaves the address empty, but the owner is still returned.
  if (node != nodes_.end()) owner.address = node->second;
  owner.client = tunnel->client;
  owner.protocol = tunnel->protocol;
  owner.authDigest = tunnel->authDigest;
  owner.local = client->node == self;
  return owner;
}

std::optional<std::string> Cache::NodeAddress(std::string_view node) const {
  std::shared_lock lock(mu_);
  auto it = nodes_.find(node);
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

bool Cache::HasNodeAt(std::string_view address) const {
  std::shared_lock lock(mu_);
  // The map is ordered by name, so finding an address means a walk over the nodes.
  for (const auto& [name, at] : nodes_) {
    if (at == address) return true;
  }
  return false;
}

const ClientRecord* Cache::Client(std::string_view key) const {
  auto it = clients_.find(key);
  return it == clients_.end() ? nullptr : &it->second;
}

const TunnelRecord* Cache::Tunnel(std::string_view url) const {
  auto it = tunnels_.find(url);
  return it == tunnels_.end() ? nullptr : &it->second;
}

std::vector<std::string> Cache::TunnelsOf(std::string_view clientKey) const {
  std::vector<std::string> urls;
  for (const auto& [url, record] : tunnels_) {
    if (record.client == clientKey) urls.push_back(url);
  }
  return urls;
}

std::vector<std::string> Cache::TunnelsTouchedBy(const Touched& touched) const {
  using K = Touched::Kind;
  switch (touched.kind) {
    case K::Tunnel:
      return {touched.name};
    case K::Client:
      // This works after the client was erased as well, since each tunnel record carries the
      // client's key.
      return TunnelsOf(touched.name);
    case K::Node: {
      std::vector<std::string> urls;
      for (const auto& [url, record] : tunnels_) {
        auto client = clients_.find(record.client);
        // Tunnels whose client is unknown are skipped: nothing ties them to this node.
        if (client != clients_.end() && client->second.node == touched.name) urls.push_back(url);
      }
      return urls;
    }
    case K::None:
      break;
  }
  return {};
}

std::vector<std::string> Cache::Urls() const {
  std::vector<std::string> urls;
  for (const auto& [url, record] : tunnels_) urls.push_back(url);
  return urls;
}

}  // namespace holvo::cluster
