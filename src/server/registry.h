// Registry: the clients that holvod knows and the tunnels they hold, by
// public URL. A client keeps its tunnels while its control connection is
// down, for the reconnect grace: returning with its id, it gets the same
// URLs back; after the grace they are released. Safe from any thread
// (one lock); it does no I/O except closing released listeners.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/control_link.h"
#include "server/hosts.h"
#include "server/mux_hub.h"
#include "server/proxy_pool.h"
#include "server/settings.h"
#include "util/error.h"

namespace holvo::server {

using Clock = std::chrono::steady_clock;

// A listening socket that a tcp tunnel owns; closed when the tunnel is
// released.
class PortListener {
 public:
  virtual ~PortListener() = default;
  virtual void Close() = 0;
};

class Client {
 public:
  Client(std::string id, std::string tokenDigest, const Settings& settings)
      : id(std::move(id)),
        tokenDigest(std::move(tokenDigest)),
        pool(settings.proxyPoolDepth, settings.maxWaitingProxies, kProxyRefillDelay,
             settings.maxUnaskedProxies) {}

  const std::string id;
  const std::string tokenDigest;  // of the auth token it presented
  ProxyPool pool;
  MuxHub mux;

 private:
  friend class Registry;
  // Guarded by the registry's lock.
  // The names it held on another node of the cluster, by the key of the
  // request each answered: url by key, until it asks for them again.
  std::multimap<std::string, std::string> heldElsewhere_;
  std::weak_ptr<ControlLink> link_;
  const ControlLink* linkId_ = nullptr;  // null while detached
  std::uint64_t generation_ = 0;         // counts its control sessions
  Clock::time_point releaseAt_{};        // see Sweep
};

// What a visitor's connection needs to know about its tunnel.
struct Route {
  std::string url;
  std::string protocol;
  std::string authDigest;  // Digest of "user:password" when the tunnel asks for basic auth
  std::shared_ptr<Client> client;
  // Of a visitor that another node of the cluster forwarded: its own
  // address there. Empty: the connection's peer is the visitor.
  std::string visitorAddr{};
};

// The outcome of one protocol of a request: its URL or an error text.
struct Claim {
  std::string protocol;
  std::string url;
  std::string error;
};

class Registry {
 public:
  // tokensRequired: clients must present one of the server's tokens, so
  // a token says who the client is; on an open server it says nothing.
  Registry(const Settings& settings, PublicPorts ports, bool tokensRequired = false);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  const PublicPorts& Ports() const { return ports_; }

  struct Attached {
    std::shared_ptr<Client> client;
    std::shared_ptr<ControlLink> replaced;  // an older session of the same client, to close
    bool returning = false;                 // the id was known and kept
  };
  // A control session authenticated. A known id presented with the same
  // token keeps that client (and its tunnels); anything else makes a new
  // client with a fresh id.
  // adoptId: the cluster knows the id with this token (the client held
  // its tunnels on another node), so an id unknown here is kept as it is.
  Attached Attach(std::string_view id, std::string tokenDigest, const std::shared_ptr<ControlLink>& link,
                  Clock::time_point now, bool adoptId = false);
  // The session ended; a newer session of the same client is unaffected.
  // True when this was the client's current session.
  bool Detach(const std::shared_ptr<Client>& client, const ControlLink* link, Clock::time_point now);
  std::shared_ptr<Client> Find(std::string_view id) const;
  // Forgets a client and lets its tunnels go at once: another node of the
  // cluster took it over, or its lease ended. Returns its control session,
  // if it has one, for the caller to close.
  std::shared_ptr<ControlLink> Drop(std::string_view id);
  // Lets one tunnel of the client go at once, if it holds it.
  void Release(const Client& client, std::string_view url);
  // A client that came from another node of the cluster with its names:
  // url -> the key of the request it answered. A request with the same
  // key gets the same random subdomain or port (see ClaimHost and
  // PortHeldElsewhere), once.
  void HeldElsewhere(Client& client, const std::map<std::string, std::string>& requestByUrl);
  // The port of the tcp tunnel that answered key on another node, handed
  // out once; 0 when there is none.
  std::uint16_t PortHeldElsewhere(Client& client, const std::string& key);

  // http and https tunnels on one host, one Claim per protocol. An empty
  // host picks a random subdomain, or the one the client had for the same
  // request before it reconnected (here, or to another node of the
  // cluster: see HeldElsewhere). key identifies the request across
  // reconnections.
  std::vector<Claim> ClaimHost(const std::shared_ptr<Client>& client,
                               const std::vector<std::string>& protocols, const std::string& host,
                               const std::string& key, const std::string& authDigest);

  // A tcp tunnel that the client holds already (the port it asks for, or
  // the one it had for the same request). The URL, empty when a listener
  // must be opened, or an error when the port belongs to someone else or
  // the client holds too many tunnels (or tcp tunnels).
  util::Result<std::string> ReclaimPort(const std::shared_ptr<Client>& client, std::uint16_t port,
                                        const std::string& key);
  // Registers a tcp tunnel on a listener that was just opened.
  util::Result<std::string> AddPort(const std::shared_ptr<Client>& client, std::uint16_t port,
                                    const std::string& key, std::shared_ptr<PortListener> listener);

  std::optional<Route> Lookup(std::string_view url) const;

  // Releases what the grace has run out for: a detached client's tunnels
  // and the client itself once it has been gone for the grace, and an
  // attached client's tunnels that its current session did not ask for
  // again within the grace. Returns the URLs released.
  // owners, when given, gets the id of each released URL's client, in
  // the same order.
  std::vector<std::string> Sweep(Clock::time_point now, std::vector<std::string>* owners = nullptr);

  // Closes every tcp tunnel's listener, when the server stops.
  void CloseListeners();

  // What a metrics scrape shows of the clients and their tunnels.
  struct Census {
    std::size_t connectedClients = 0;  // with a live control session
    std::map<std::string, std::size_t> tunnelsByProtocol;
    std::size_t spares = 0;         // proxy connections ready in the pools
    std::uint64_t proxyWaits = 0;   // visitors that waited for one, ever
  };
  Census Count() const;

 private:
  struct Tunnel {
    std::string url, protocol, host;
    std::uint16_t port = 0;
    std::string key;
    std::string authDigest;
    std::string ownerId;
    std::uint64_t generation = 0;
    std::shared_ptr<PortListener> listener;
  };

  using TunnelPtr = std::shared_ptr<Tunnel>;

  bool mayTakeLocked(const Tunnel& tunnel, const Client& claimant) const;
  // The tunnels a client owns, by URL; empty when none.
  const std::map<std::string, TunnelPtr, std::less<>>& ownedLocked(const std::string& ownerId) const;
  std::size_t countLocked(const Client& client) const { return ownedLocked(client.id).size(); }
  std::size_t tcpCountLocked(const Client& client) const;
  util::Error tooManyLocked(const Client& client, std::size_t more, bool tcp) const;
  void addLocked(TunnelPtr tunnel);
  void setOwnerLocked(const TunnelPtr& tunnel, const std::string& ownerId);
  void eraseLocked(const Tunnel& tunnel);
  std::shared_ptr<PortListener> releaseLocked(std::string_view url);
  // The host of an earlier tunnel for the same request, not yet asked for
  // again in this session; empty when there is none.
  std::string reclaimableHostLocked(const Client& client, const std::vector<std::string>& protocols,
                                    const std::string& key) const;
  // The host of a tunnel the client held on another node for the same
  // request, handed out once; empty when there is none.
  std::string hostHeldElsewhereLocked(Client& client, const std::vector<std::string>& protocols,
                                      const std::string& key);
  std::string randomHostLocked() const;
  bool hostFreeLocked(const std::string& host) const;

  const Settings settings_;
  const PublicPorts ports_;
  const bool tokensRequired_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Client>, std::less<>> clients_;
  std::uint64_t releasedWaits_ = 0;  // of the pools of clients that are gone
  std::map<std::string, TunnelPtr, std::less<>> tunnels_;  // by URL
  // By owner's id, then URL: every tunnel of tunnels_ once.
  std::map<std::string, std::map<std::string, TunnelPtr, std::less<>>, std::less<>> byOwner_;
};

}  // namespace holvo::server
