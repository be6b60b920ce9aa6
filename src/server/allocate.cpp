#include "server/allocate.h"

#include <algorithm>
#include <string>

#include "server/hosts.h"
#include "server/secret.h"
#include "server/tcp_listener.h"
#include "util/format.h"

namespace holvo::server {

namespace {

std::vector<std::string> splitProtocols(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    std::string name = text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  return out;
}

// A name whose last label is all digits reads as an IPv4 address in any
// of its spellings (127.0.0.1, 127.1, 2130706433); no top-level domain
// is numeric.
bool looksLikeAddress(const std::string& host) {
  std::string_view last = host;
  if (std::size_t dot = last.rfind('.'); dot != std::string_view::npos) last.remove_prefix(dot + 1);
  return !last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host asked for: "" for a random one, or an error text.
util::Result<std::string> askedHost(const ServerContext& ctx, const msg::ReqTunnel& req) {
  if (!req.Hostname.empty()) {
    auto host = NormalizeHostname(req.Hostname);
    if (!host) return {{}, util::Errorf("Invalid hostname %q", req.Hostname)};
    // The server's own names: visitors who name them mean the server.
    if (*host == ctx.registry.Ports().domain || looksLikeAddress(*host)) {
      return {{},
              util::Errorf("The hostname %q belongs to this server; ask for a name under it", req.Hostname)};
    }
    return {*host, {}};
  }
  if (!req.Subdomain.empty()) {
    auto label = NormalizeSubdomain(req.Subdomain);
    if (!label) {
      return {{}, util::Errorf("Invalid subdomain %q: use letters, digits and hyphens", req.Subdomain)};
    }
    return {*label + "." + ctx.registry.Ports().domain, {}};
  }
  return {};
}

util::Result<std::string> openTcp(const std::shared_ptr<ServerContext>& ctx,
                                  const std::shared_ptr<Client>& client, const msg::ReqTunnel& req,
                                  const std::string& key) {
  // A random port that the client held on another node of the cluster
  // before it came here is its port again.
  std::uint16_t port = req.RemotePort;
  if (port == 0) port = ctx->registry.PortHeldElsewhere(*client, key);
  util::Result<std::string> held = ctx->registry.ReclaimPort(client, port, key);
  if (held.err || !held.value.empty()) return held;
  // Another client's in the cluster: the listener this node keeps there
  // for it stays where it is (the directory would refuse the claim).
  if (ctx->cluster && port != 0) {
    std::string url = TcpUrl(ctx->registry.Ports(), port);
    std::optional<cluster::Owner> owner = ctx->cluster->Owner(url);
    if (owner && owner->client != cluster::ClientKey(client->id))
      return {{}, util::Errorf("The tunnel %s is already registered.", url)};
  }
  // In a cluster this node may listen on the port already, for the node
  // that held the tunnel before: that listener serves it from now on.
  std::shared_ptr<TcpListener> mirrored = ctx->tcpMirror && port != 0 ? ctx->tcpMirror->Take(port) : nullptr;
  util::Result<std::shared_ptr<TcpListener>> listener{mirrored, {}};
  if (!mirrored) listener = TcpListener::Open(ctx, port);
  // Where that port is not free here, a random port is as good as any.
  if (listener.err && port != req.RemotePort) listener = TcpListener::Open(ctx, req.RemotePort);
  if (listener.err) {
    return {{}, util::Errorf("Port %d is not available: %s", req.RemotePort, listener.err.Message())};
  }
  util::Result<std::string> added =
      ctx->registry.AddPort(client, listener.value->Port(), key, listener.value);
  if (added.err) {
    listener.value->Close();
    return added;
  }
  if (!mirrored) listener.value->Start(ctx, added.value);
  return added;
}

}  // namespace

std::string RequestKey(const msg::ReqTunnel& req) {
  return util::Sprintf("%q %q %q %q %d", req.Category, req.Protocol, req.Hostname, req.Subdomain,
                       req.RemotePort);
}

std::vector<msg::NewTunnel> OpenTunnels(const std::shared_ptr<ServerContext>& ctx,
                                        const std::shared_ptr<Client>& client, const msg::ReqTunnel& req) {
  std::vector<msg::NewTunnel> out;
  const std::string key = RequestKey(req);
  std::vector<std::string> hostProtocols;
  for (std::string& protocol : splitProtocols(req.Protocol)) {
    if (protocol == "http" || protocol == "https") {
      hostProtocols.push_back(std::move(protocol));
    } else if (protocol == "tcp") {
      util::Result<std::string> url = openTcp(ctx, client, req, key);
      out.emplace_back(req.ReqId, url.value, protocol, url.err.Message());
    } else {
      out.emplace_back(req.ReqId, "", protocol, util::Sprintf("Unsupported protocol %q", protocol));
    }
  }
  if (hostProtocols.empty()) return out;

  util::Result<std::string> host = askedHost(*ctx, req);
  if (host.err) {
    for (auto& protocol : hostProtocols) out.emplace_back(req.ReqId, "", protocol, host.err.Message());
    return out;
  }
  std::string authDigest = req.HttpAuth.empty() ? std::string() : Digest(req.HttpAuth);
  for (Claim& claim : ctx->registry.ClaimHost(client, hostProtocols, host.value, key, authDigest)) {
    out.emplace_back(req.ReqId, std::move(claim.url), std::move(claim.protocol), std::move(claim.error));
  }
  return out;
}

}  // namespace holvo::server
