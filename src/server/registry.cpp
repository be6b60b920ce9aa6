/*
 * Keeps two indexes over the same tunnels, by URL and by owner, beside a table of clients, all
 * under one mutex that the functions ending in Locked expect to be held already. Attach starts a
 * new generation for the client. ClaimHost, ReclaimPort and AddPort stamp that generation on each
 * tunnel a request asks for, and Sweep later drops tunnels with an older stamp or a detached
 * owner. Listeners of released tunnels are gathered under the lock and closed after it is let go,
 * so that Close never runs while the tables are locked.
 */
#include "server/registry.h"

#include <algorithm>
#include <charconv>

#include "server/secret.h"
#include "util/format.h"
#include "util/id.h"

namespace holvo::server {

namespace {

constexpr const char* kHostProtocols[] = {"http", "https"};
// Bounds the search made under the lock: after 16 names in use, randomHostLocked gives up with an
// empty string and ClaimHost reports an error.
constexpr int kRandomHostAttempts = 16;

util::Error alreadyRegistered(const std::string& url) {
  return util::Errorf("The tunnel %s is already registered.", url);
}

}  // namespace

Registry::Registry(const Settings& settings, PublicPorts ports, bool tokensRequired)
    : settings_(settings), ports_(std::move(ports)), tokensRequired_(tokensRequired) {}

Registry::~Registry() = default;

// The tunnels stay in the tables; only their listeners are closed. The copied pointers keep each
// listener alive if its tunnel is released between the unlock and Close.
void Registry::CloseListeners() {
  std::vector<std::shared_ptr<PortListener>> closing;
  {
    std::lock_guard lock(mu_);
    for (auto& [url, tunnel] : tunnels_) {
      if (tunnel->listener) closing.push_back(tunnel->listener);
    }
  }
  for (auto& listener : closing) listener->Close();
}

Registry::Attached Registry::Attach(std::string_view id, std::string tokenDigest,
                                    const std::shared_ptr<ControlLink>& link, Clock::time_point now,
                                    bool adoptId) {
  std::lock_guard lock(mu_);
  Attached out;
  // The id alone is not enough. With a different token digest the caller falls through to the
  // branch for new clients, and the client that holds the id is left untouched.
  if (auto it = clients_.find(id);
      !id.empty() && it != clients_.end() && SameDigest(it->second->tokenDigest, tokenDigest)) {
    out.client = it->second;
    out.returning = true;
    // A non-null linkId_ means that the earlier session has not been detached yet. The weak
    // pointer may still give null here, when that session object is already destroyed.
    if (out.client->linkId_) out.replaced = out.client->link_.lock();
  } else {
    // An id that exists here is not adopted: reaching this branch with a known id means the digest
    // differed, and keeping it would collide with the other client's entry.
    bool keep = adoptId && !id.empty() && !clients_.contains(id);
    out.client = std::make_shared<Client>(keep ? std::string(id) : NewClientId(), std::move(tokenDigest), settings_);
    clients_.emplace(out.client->id, out.client);
  }
  Client& c = *out.client;
  c.link_ = link;
  c.linkId_ = link.get();
  // Makes all tunnels the client already holds look old at once. With tunnels stamped 1, the
  // returning session becomes 2; a tunnel asked for again is stamped 2, and one still at 1 when
  // releaseAt_ passes is released by Sweep.
  ++c.generation_;
  // Tunnels of the earlier session that this one does not ask for again
  // are let go after the grace.
  c.releaseAt_ = now + settings_.reconnectGrace;
  return out;
}

bool Registry::Detach(const std::shared_ptr<Client>& client, const ControlLink* link, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // When a new session attaches before the old one ends, linkId_ already points to the new one.
  // The late Detach then changes nothing, so it cannot cut off the new session or restart the
  // grace.
  if (client->linkId_ != link) return false;
  client->linkId_ = nullptr;
  client->link_.reset();
  client->releaseAt_ = now + settings_.reconnectGrace;
  return true;
}

std::shared_ptr<Client> Registry::Find(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : it->second;
}

// Hands the listener back instead of closing it, since the lock is held here. Null means either an
// unknown URL or a tunnel without a listener, such as an http one; callers need not tell them
// apart.
std::shared_ptr<PortListener> Registry::releaseLocked(std::string_view url) {
  auto it = tunnels_.find(url);
  if (it == tunnels_.end()) return nullptr;
  TunnelPtr tunnel = it->second;
  eraseLocked(*tunnel);
  return tunnel->listener;
}

std::shared_ptr<ControlLink> Registry::Drop(std::string_view id) {
  std::vector<std::shared_ptr<PortListener>> closing;
  std::shared_ptr<ControlLink> link;
  // Declared outside the locked block so that, if this is the last reference, the client and its
  // pool are destroyed after the lock is released.
  std::shared_ptr<Client> client;
  {
    std::lock_guard lock(mu_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return nullptr;
    client = it->second;
    // The URLs are copied first because releaseLocked erases from the very map that ownedLocked
    // returns, and removes that map once it is empty.
    std::vector<std::string> urls;
    for (const auto& [url, tunnel] : ownedLocked(client->id)) urls.push_back(url);
    for (const auto& url : urls) {
      if (auto listener = releaseLocked(url)) closing.push_back(std::move(listener));
    }
    if (client->linkId_) link = client->link_.lock();
    // Must come before the client leaves clients_, or Count's total of waits would drop by this
    // pool's share.
    releasedWaits_ += client->pool.Waits();
    clients_.erase(it);
  }
  for (auto& listener : closing) listener->Close();
  return link;
}

void Registry::Release(const Client& client, std::string_view url) {
  std::shared_ptr<PortListener> listener;
  {
    std::lock_guard lock(mu_);
    auto it = tunnels_.find(url);
    // Checks the owner under the same lock as the release: the tunnel may have passed to another
    // client since the caller learnt the URL.
    if (it == tunnels_.end() || it->second->ownerId != client.id) return;
    listener = releaseLocked(url);
  }
  if (listener) listener->Close();
}

// A tunnel passes to another client only where the server checks tokens,
// from a client that is gone and presented the same token: most likely
// the same user, restarted. On an open server every client presents the
// same nothing, so a reserved tunnel goes back only to its own client id.
bool Registry::mayTakeLocked(const Tunnel& tunnel, const Client& claimant) const {
  if (tunnel.ownerId == claimant.id) return true;
  auto it = clients_.find(tunnel.ownerId);
  // With no entry in clients_ the owner has no reservation to respect, so any claimant may take
  // the tunnel, whatever its token.
  if (it == clients_.end()) return true;
  const Client& owner = *it->second;
  return tokensRequired_ && owner.linkId_ == nullptr && SameDigest(owner.tokenDigest, claimant.tokenDigest);
}

const std::map<std::string, Registry::TunnelPtr, std::less<>>& Registry::ownedLocked(
    const std::string& ownerId) const {
  // Lets the function return a reference even for a client without tunnels. A reference into
  // byOwner_ is valid only until the owner's last tunnel is erased, as eraseLocked then removes
  // the inner map.
  static const std::map<std::string, TunnelPtr, std::less<>> kNone;
  auto it = byOwner_.find(ownerId);
  return it == byOwner_.end() ? kNone : it->second;
}

std::size_t Registry::tcpCountLocked(const Client& client) const {
  const auto& owned = ownedLocked(client.id);
  return static_cast<std::size_t>(std::count_if(
      owned.begin(), owned.end(), [](const auto& entry) { return entry.second->protocol == "tcp"; }));
}

// The refusal when the client would hold too many tunnels with `more`
// of them (tcp ones, when tcp).
util::Error Registry::tooManyLocked(const Client& client, std::size_t more, bool tcp) const {
  // Reaching the limit exactly is allowed. With a limit of 5 and 3 tunnels held, 2 more pass (5 >
  // 5 is false) and 3 more are refused.
  if (countLocked(client) + more > settings_.maxTunnelsPerClient) {
    return util::Errorf("Too many tunnels: a client may hold %d", settings_.maxTunnelsPerClient);
  }
  if (tcp && tcpCountLocked(client) + more > settings_.maxTcpTunnelsPerClient) {
    return util::Errorf("Too many tcp tunnels: a client may hold %d", settings_.maxTcpTunnelsPerClient);
  }
  return {};
}

void Registry::addLocked(TunnelPtr tunnel) {
  // The owner index is filled first because the next statement moves the pointer away. Neither
  // emplace replaces an existing entry, so callers make sure that the URL is absent; otherwise the
  // indexes would disagree.
  byOwner_[tunnel->ownerId].emplace(tunnel->url, tunnel);
  tunnels_.emplace(tunnel->url, std::move(tunnel));
}

void Registry::setOwnerLocked(const TunnelPtr& tunnel, const std::string& ownerId) {
  if (tunnel->ownerId == ownerId) return;
  TunnelPtr moving = tunnel;  // tunnel may refer into the maps it leaves
  eraseLocked(*moving);
  // The owner may change only while the tunnel is in neither index: eraseLocked finds the old
  // entry through ownerId, and addLocked files the new one by it.
  moving->ownerId = ownerId;
  addLocked(std::move(moving));
}

// Takes the tunnel out of both indexes; the caller holds its own reference.
void Registry::eraseLocked(const Tunnel& tunnel) {
  std::string url = tunnel.url;  // the tunnel may go with its last reference
  if (auto it = byOwner_.find(tunnel.ownerId); it != byOwner_.end()) {
    it->second.erase(url);
    // Keeps byOwner_ free of empty maps, so that Sweep visits only owners that hold something.
    if (it->second.empty()) byOwner_.erase(it);
  }
  tunnels_.erase(url);
}

std::string Registry::reclaimableHostLocked(const Client& client, const std::vector<std::string>& protocols,
                                            const std::string& key) const {
  for (const auto& [url, t] : ownedLocked(client.id)) {
    // A tunnel stamped with the current generation was already asked for in this session and is
    // passed over. So if hosts a and b were both made under one key, the first request after a
    // reconnect gets a, and the second gets b.
    if (t->key == key && t->generation != client.generation_ &&
        std::find(protocols.begin(), protocols.end(), t->protocol) != protocols.end()) {
      return t->host;
    }
  }
  return {};
}

namespace {

// "tcp://host:port" -> port; 0 for any other url.
std::uint16_t tcpPortOf(std::string_view url) {
  if (!url.starts_with("tcp://")) return 0;
  std::uint16_t port = 0;
  auto digits = url.substr(url.rfind(':') + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The digits must fill the whole rest and fit 16 bits: "80x" stops early and 70000 is out of
  // range, so both give 0.
  return ec == std::errc() && end == digits.data() + digits.size() ? port : 0;
}

// The protocol and host of "https://host:port" (or "http://host").
std::pair<std::string_view, std::string_view> schemeAndHost(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  return {url.substr(0, scheme), rest.substr(0, rest.find(':'))};
}

}  // namespace

void Registry::HeldElsewhere(Client& client, const std::map<std::string, std::string>& requestByUrl) {
  std::lock_guard lock(mu_);
  for (const auto& [url, key] : requestByUrl) {
    // Turns the map round to key -> url. It is a multimap because one request can have made
    // several URLs, such as http and https on one host. These names are only remembered, not
    // entered in tunnels_, so they do not yet count towards the client's limit.
    if (!key.empty()) client.heldElsewhere_.emplace(key, url);
  }
}

std::uint16_t Registry::PortHeldElsewhere(Client& client, const std::string& key) {
  std::lock_guard lock(mu_);
  auto [first, last] = client.heldElsewhere_.equal_range(key);
  for (auto it = first; it != last; ++it) {
    // URLs of other protocols give 0 and stay in place for hostHeldElsewhereLocked. Since the
    // chosen entry is erased, a second request with the same key gets the next port, or 0.
    if (std::uint16_t port = tcpPortOf(it->second)) {
      client.heldElsewhere_.erase(it);
      return port;
    }
  }
  return 0;
}

std::string Registry::hostHeldElsewhereLocked(Client& client, const std::vector<std::string>& protocols,
                                              const std::string& key) {
  auto [first, last] = client.heldElsewhere_.equal_range(key);
  // An owned copy, not a view: the loop below erases the strings that h points into while still
  // comparing against the host.
  std::string host;
  for (auto it = first; it != last && host.empty(); ++it) {
    auto [scheme, h] = schemeAndHost(it->second);
    if (std::find(protocols.begin(), protocols.end(), scheme) != protocols.end()) host = h;
  }
  if (host.empty()) return {};
  // The host's other protocol goes with it: one owner for both.
  for (auto it = first; it != last;) {
    it = schemeAndHost(it->second).second == host ? client.heldElsewhere_.erase(it) : std::next(it);
  }
  return host;
}

bool Registry::hostFreeLocked(const std::string& host) const {
  // Both protocols are checked even if only one will be claimed, because a host may not be split
  // between two owners.
  for (const char* protocol : kHostProtocols) {
    if (tunnels_.contains(HostUrl(ports_, protocol, host))) return false;
  }
  return true;
}

std::string Registry::randomHostLocked() const {
  for (int i = 0; i < kRandomHostAttempts; ++i) {
    std::string host = util::RandId(4) + "." + ports_.domain;
    if (hostFreeLocked(host)) return host;
  }
  return {};
}

std::vector<Claim> Registry::ClaimHost(const std::shared_ptr<Client>& client,
                                       const std::vector<std::string>& protocols, const std::string& host,
                                       const std::string& key, const std::string& authDigest) {
  std::vector<Claim> out;
  // Gives every requested protocol its own failed Claim, in the order asked, so the result has the
  // same shape as on success.
  auto failAll = [&](auto errorFor) {
    for (const auto& protocol : protocols) out.push_back({protocol, {}, errorFor(protocol).Message()});
    return out;
  };

  std::lock_guard lock(mu_);
  // The sources are tried in order: the host asked for by name, one the client still holds here
  // from an earlier session, one it held on another node, and last a random one.
  std::string h = host;
  if (h.empty()) h = reclaimableHostLocked(*client, protocols, key);
  if (h.empty()) h = hostHeldElsewhereLocked(*client, protocols, key);
  if (h.empty()) h = randomHostLocked();
  if (h.empty())
    return failAll(
        [](const std::string&) { return util::Error("No free subdomain left; ask for one by name"); });

  // A host has one owner for both protocols. Whatever the claim would
  // add to the client's tunnels (those it takes over and those it makes)
  // must fit its limit before anything changes hands.
  std::size_t more = 0;
  for (const char* protocol : kHostProtocols) {
    auto it = tunnels_.find(HostUrl(ports_, protocol, h));
    if (it == tunnels_.end()) continue;
    if (!mayTakeLocked(*it->second, *client)) {
      return failAll([&](const std::string& asked) { return alreadyRegistered(HostUrl(ports_, asked, h)); });
    }
    // Counts tunnels to be taken over; the next loop counts those to be created. If a departed
    // client holds http on the host and the request is for http and https, both served, this adds
    // 1 and the next loop 1, so more is 2. Tunnels the client already owns add nothing.
    if (it->second->ownerId != client->id) ++more;
  }
  for (const auto& protocol : protocols) {
    // A protocol without a public port yields an error in its Claim and no tunnel, so it must not
    // use up the limit.
    bool served = protocol == "https" ? ports_.https != 0 : ports_.http != 0;
    if (served && !tunnels_.contains(HostUrl(ports_, protocol, h))) ++more;
  }
  if (util::Error err = tooManyLocked(*client, more, false)) {
    return failAll([&](const std::string&) { return err; });
  }
  // Moves both protocols of the host, including one that was not requested, to keep a single
  // owner. The moves replace map nodes, which is why the loop below looks each URL up again.
  for (const char* protocol : kHostProtocols) {
    auto it = tunnels_.find(HostUrl(ports_, protocol, h));
    if (it != tunnels_.end()) setOwnerLocked(it->second, client->id);
  }

  for (const auto& protocol : protocols) {
    Claim claim{protocol, HostUrl(ports_, protocol, h), {}};
    bool served = protocol == "https" ? ports_.https != 0 : ports_.http != 0;
    auto it = tunnels_.find(claim.url);
    if (!served) {
      claim.url.clear();
      claim.error = util::Sprintf("This server takes no %s visitors", protocol);
    } else if (it != tunnels_.end()) {
      // The new stamp saves the tunnel from Sweep. The auth digest and key are overwritten too, so
      // the latest request decides which password visitors need.
      it->second->generation = client->generation_;
      it->second->authDigest = authDigest;
      it->second->key = key;
    } else {
      auto t = std::make_shared<Tunnel>();
      t->url = claim.url;
      t->protocol = protocol;
      t->host = h;
      t->key = key;
      t->authDigest = authDigest;
      t->ownerId = client->id;
      t->generation = client->generation_;
      addLocked(std::move(t));
    }
    out.push_back(std::move(claim));
  }
  return out;
}

util::Result<std::string> Registry::ReclaimPort(const std::shared_ptr<Client>& client, std::uint16_t port,
                                                const std::string& key) {
  std::lock_guard lock(mu_);
  TunnelPtr found;
  if (port != 0) {
    auto it = tunnels_.find(TcpUrl(ports_, port));
    if (it != tunnels_.end()) {
      // A port asked for by number fails when its holder may not be displaced; it does not fall
      // back to the search by key, which is only for port 0.
      if (!mayTakeLocked(*it->second, *client)) return {{}, alreadyRegistered(it->first)};
      found = it->second;
    }
  } else {
    for (const auto& [url, t] : ownedLocked(client->id)) {
      if (t->protocol == "tcp" && t->key == key && t->generation != client->generation_) {
        found = t;
        break;
      }
    }
  }
  // Renewing a tunnel the client owns leaves its count unchanged, so the limits are not checked; a
  // client already at its limit can still get its ports back.
  if (found && found->ownerId == client->id) {
    found->generation = client->generation_;
    found->key = key;
    return {found->url, {}};
  }
  if (util::Error err = tooManyLocked(*client, 1, true)) return {{}, std::move(err)};
  if (found) {
    // The tunnel object moves with its listener, so the port stays open through the change of
    // owner and the caller has nothing to open.
    setOwnerLocked(found, client->id);
    found->generation = client->generation_;
    found->key = key;
    return {found->url, {}};
  }
  // An empty URL without an error tells the caller to open a listener and then call AddPort, which
  // repeats the checks.
  return {};
}

util::Result<std::string> Registry::AddPort(const std::shared_ptr<Client>& client, std::uint16_t port,
                                            const std::string& key, std::shared_ptr<PortListener> listener) {
  std::lock_guard lock(mu_);
  std::string url = TcpUrl(ports_, port);
  // Another client may have registered the port since ReclaimPort looked. On either refusal the
  // listener is not stored, and Close is not called on it here.
  if (tunnels_.contains(url)) return {{}, alreadyRegistered(url)};
  // Checked again: the lock was let go while the listener opened.
  if (util::Error err = tooManyLocked(*client, 1, true)) return {{}, std::move(err)};
  auto t = std::make_shared<Tunnel>();
  t->url = url;
  t->protocol = "tcp";
  t->port = port;
  t->key = key;
  t->ownerId = client->id;
  t->generation = client->generation_;
  t->listener = std::move(listener);
  addLocked(std::move(t));
  return {url, {}};
}

std::optional<Route> Registry::Lookup(std::string_view url) const {
  std::lock_guard lock(mu_);
  auto it = tunnels_.find(url);
  if (it == tunnels_.end()) return std::nullopt;
  const Tunnel& t = *it->second;
  auto owner = clients_.find(t.ownerId);
  // The strings are copies and the client is shared, so the Route stays usable after the tunnel is
  // released. The client is null when the owner is no longer in clients_, and may also be one that
  // is detached for now.
  return Route{t.url, t.protocol, t.authDigest, owner == clients_.end() ? nullptr : owner->second};
}

Registry::Census Registry::Count() const {
  Census census;
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard lock(mu_);
    for (const auto& [url, t] : tunnels_) ++census.tunnelsByProtocol[t->protocol];
    for (const auto& [id, c] : clients_) {
      if (c->linkId_ != nullptr) ++census.connectedClients;
      clients.push_back(c);
    }
    // Read under the same lock as the client list, so each pool is counted once: a client removed
    // after this point is still counted through its copied pointer, and its share is not yet in
    // this number.
    census.proxyWaits = releasedWaits_;
  }
  // The pools have locks of their own.
  for (const auto& c : clients) {
    census.spares += c->pool.Spares();
    census.proxyWaits += c->pool.Waits();
  }
  return census;
}

std::vector<std::string> Registry::Sweep(Clock::time_point now, std::vector<std::string>* owners) {
  std::vector<std::string> released;
  std::vector<std::shared_ptr<PortListener>> closing;
  {
    std::lock_guard lock(mu_);
    // Only clients whose grace has run out are looked at, and of each
    // only its own tunnels.
    std::vector<TunnelPtr> releasing;
    for (const auto& [ownerId, owned] : byOwner_) {
      auto owner = clients_.find(ownerId);
      const Client* c = owner == clients_.end() ? nullptr : owner->second.get();
      // The grace ends at releaseAt_ itself: with a grace of 30 s, a session attached at second
      // 100 is skipped at 129 and examined at 130.
      if (c && now < c->releaseAt_) continue;
      for (const auto& [url, t] : owned) {
        // Tunnels are only collected here, since erasing them would change the maps being walked.
        // An owner missing from clients_ gets no grace at all.
        if (!c || c->linkId_ == nullptr || t->generation != c->generation_) releasing.push_back(t);
      }
    }
    for (const TunnelPtr& t : releasing) {
      released.push_back(t->url);
      if (owners) owners->push_back(t->ownerId);
      if (t->listener) closing.push_back(t->listener);
      eraseLocked(*t);
    }
    // Names a client brought back from another node of a cluster and did
    // not ask for again within the grace: nobody here held them, so they
    // are let go here, or they would stay the client's for as long as it
    // stays connected.
    for (const auto& [id, c] : clients_) {
      if (now < c->releaseAt_) continue;
      for (const auto& [key, url] : c->heldElsewhere_) {
        released.push_back(url);
        if (owners) owners->push_back(id);
      }
      // Cleared so that these names are reported once and can no longer be handed out by
      // PortHeldElsewhere or ClaimHost.
      c->heldElsewhere_.clear();
    }
    // Runs after the tunnels are released. The test is the same as above, detached and past the
    // grace, so a client removed here leaves no tunnels behind in the indexes.
    std::erase_if(clients_, [this, now](const auto& entry) {
      const Client& c = *entry.second;
      bool gone = c.linkId_ == nullptr && now >= c.releaseAt_;
      if (gone) releasedWaits_ += c.pool.Waits();  // the total never goes down
      return gone;
    });
  }
  for (auto& listener : closing) listener->Close();
  return released;
}

}  // namespace holvo::server
