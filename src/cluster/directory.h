// The cluster's directory: who is in the cluster and who owns what, kept
// in etcd and mirrored in a local cache that a watch keeps current.
//
//   <prefix>/nodes/<node>        the node's address        (node's lease)
//   <prefix>/clients/<client>    {"node","token"}          (client's lease)
//   <prefix>/tunnels/<url>       {"client","protocol","auth"} (client's lease)
//
// <client> is ClientKey(id), not the id: an id is a bearer secret (it takes
// proxy connections and reserved names), and etcd holds no secret, only
// digests (of the id, of the token, of basic-auth credentials).
//
// A client's tunnels follow their client: the node that owns a client owns
// all its tunnels, so handing a client to another node is one write of one
// key, and no tunnel can point at the old owner afterwards. A client's
// lease lives as long as the node that owns it keeps it alive, and for the
// reconnect grace after that: a client that returns within the grace, to
// any node, gets its names back.
//
// A Directory belongs to one executor (the shared loop): call it from
// coroutines on that executor. Lookup, NodeAddress and Reachable do no I/O
// and are safe from any thread (visitors arrive on the connection loops).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "etcd/client.h"
#include "util/error.h"

namespace holvo::cluster {

using Clock = std::chrono::steady_clock;

// A node's lease lives this long past its last keep-alive: a node that
// dies is out of the cluster after it.
inline constexpr std::chrono::seconds kNodeTtl{10};
// Keep-alive rounds go out this often: the node's lease at every round (a
// third of its TTL leaves two chances before it ends), a client's when a
// third of the client's TTL has gone since its last one.
inline constexpr std::chrono::milliseconds kKeepAliveInterval{3'000};
// After the watch fails, the cache waits this long before it reads the
// directory again and restarts the watch.
inline constexpr std::chrono::milliseconds kWatchRetryDelay{1'000};
// Compare-and-write rounds for one claim before it gives up (each lost
// round means another node wrote the same key at the same moment).
inline constexpr int kMaxClaimRounds = 4;

// The message that new tunnels and new clients get while etcd is out of reach.
inline constexpr std::string_view kUnreachableMessage =
    "the cluster's directory is unreachable: no new tunnels for now";

struct Options {
  std::string prefix = "/holvo";
  std::string node;     // this node's name, unique in the cluster
  std::string address;  // where other nodes reach this node
  std::chrono::seconds nodeTtl = kNodeTtl;
  // The client's lease TTL: the reconnect grace (whole seconds, as etcd counts).
  std::chrono::seconds clientTtl{60};
  std::chrono::milliseconds keepAliveInterval = kKeepAliveInterval;
  std::chrono::milliseconds watchRetryDelay = kWatchRetryDelay;
};

// The key of a client in the directory: hex of the SHA-256 digest of its id.
std::string ClientKey(std::string_view id);

// What the cache knows of a public URL.
struct Owner {
  std::string url;
  std::string node;     // owning node's name
  std::string address;  // owning node's address; empty when the node is not (or no longer) registered
  std::string client;   // ClientKey of the owning client
  std::string protocol;
  std::string authDigest;  // raw digest of "user:password", empty without basic auth
  bool local = false;      // owned by this node
};

// Something this node held and must stop serving: the whole client (url
// empty) or one tunnel of it. Reported when another node took it over,
// when its lease ended, or when etcd stayed out of reach past the lease.
struct Lost {
  std::string clientId;
  std::string url;
};

enum class AttachOutcome {
  Fresh,      // the id was unknown: a new client record, and a new lease
  Returning,  // the id was known with this token: taken over, with its tunnels
  Refused,    // the id is known with another token: give the client a new id
};

struct Attachment {
  AttachOutcome outcome = AttachOutcome::Fresh;
  // The tunnels that came with a returning client: url -> the key of the
  // request it answered (see TunnelRecord::request).
  std::map<std::string, std::string> tunnels;
};

class Directory {
 public:
  Directory(boost::asio::any_io_executor executor, etcd::Client& etcd, Options options);
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // Called on the directory's executor for each thing this node lost.
  void OnLost(std::function<void(const Lost&)> handler);
  // Called on the directory's executor with the tunnels that came, went or
  // may have changed hands (their client moved, their node came or left):
  // after each batch of the watch, once what this node lost is reported,
  // and after each read of the whole directory (Start's first), then with
  // every tunnel known before or after it. Look each one up to see where
  // it stands now.
  void OnTunnelsChanged(std::function<void(const std::vector<std::string>& urls)> handler);

  // Registers the node under its lease, fills the cache, and starts the
  // watch and the keep-alives. An error when etcd cannot be reached or the
  // node name is taken by a live node.
  boost::asio::awaitable<util::Error> Start();
  // Stops the watch and the keep-alives and takes the node out (its lease
  // revoked). Clients keep their leases: they expire after the grace unless
  // a client comes back to another node. Returns when every task has ended.
  boost::asio::awaitable<void> Stop();

  // A control session authenticated with id and the digest of its token.
  // Takes the client over from whichever node held it (one transaction
  // that checks the record it read, token digest included), or creates
  // it. From then on this node keeps the client's lease alive.
  boost::asio::awaitable<util::Result<Attachment>> Attach(std::string id, std::string tokenDigest);
  // The control session ended: the lease is no longer kept alive and ends
  // after the grace (unless another node takes the client over first).
  void Detach(const std::string& id);
  // The client is gone for good (its grace ended here): its lease is
  // revoked, which removes its record and its tunnels.
  boost::asio::awaitable<util::Error> Release(std::string id);

  // Claims url for an attached client: granted when the name is free or
  // already the client's (the protocol, credentials and request are
  // updated), refused when another client holds it. request: the key of
  // the request it answers, for the node the client returns to.
  boost::asio::awaitable<util::Error> Claim(std::string id, std::string url, std::string protocol,
                                            std::string authDigest, std::string request = {});
  // Gives url back, if the client still holds it.
  boost::asio::awaitable<util::Error> Unclaim(std::string id, std::string url);

  // From the cache: the owner of url, or nothing when the url is unknown.
  std::optional<Owner> Lookup(std::string_view url) const;
  // From the cache: the address of a node, or nothing.
  std::optional<std::string> NodeAddress(std::string_view node) const;
  // From the cache: whether a node of the cluster is reached at address.
  bool HasNodeAt(std::string_view address) const;

  // Whether etcd answered the last keep-alive round (while it does not,
  // Attach and Claim are refused with kUnreachableMessage).
  bool Reachable() const;
  // Until when this node may serve the client's tunnels: the last
  // keep-alive that etcd acknowledged (counted from when it was sent)
  // plus the lease's TTL. Nothing for a client not attached here.
  std::optional<Clock::time_point> ServeUntil(std::string_view id) const;

  const Options& Settings() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace holvo::cluster
