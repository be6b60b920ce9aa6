/*
 * Brings a server up in stages: the tunnel, http and https addresses are bound first, the shared
 * context is built around the ports obtained, and each acceptor gets a queued starter for its
 * accept loop. Without a cluster the starters run at the end of Start; with one they wait until
 * JoinCluster has succeeded. Accepted sockets go to coroutines that hold the context, not the
 * Server. A sweep loop on its own strand releases expired tunnels, and Stop closes acceptors and
 * cancels the sweep timer through the executors they belong to.
 */
#include "server/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <vector>

#include "cluster/records.h"
#include "conn/dial.h"
#include "log/logger.h"
#include "server/cluster_node.h"
#include "server/guard.h"
#include "server/http_front.h"
#include "server/listen.h"
#include "server/node_link.h"
#include "server/node_tls.h"
#include "server/secret.h"
#include "server/tunnel_port.h"

namespace holvo::server {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using Acceptors = std::vector<std::shared_ptr<tcp::acceptor>>;

// An address that does not resolve is reported before any socket is opened.
util::Result<Acceptors> bind(asio::any_io_executor executor, const std::string& addr) {
  util::Result<tcp::endpoint> endpoint = conn::ResolveListenAddress(addr);
  if (endpoint.err) return {{}, std::move(endpoint.err)};
  return ListenOnLoops(std::move(executor), endpoint.value);
}

// Asks the socket rather than the configuration, so an address with port 0 yields the port the
// system picked. An empty list (a front that is switched off) yields a default endpoint, whose
// port is 0.
tcp::endpoint boundEndpoint(const Acceptors& acceptors) {
  boost::system::error_code ignored;
  return acceptors.empty() ? tcp::endpoint() : acceptors.front()->local_endpoint(ignored);
}

// A node that left the cluster (stopped, or its lease ended) owns nothing
// any more: its links would only wait for pings to fail.
void closeLinksToDepartedNodes(ServerContext& ctx) {
  // Links can exist without a directory (nodeAddr set, cluster not enabled). Nothing then tells
  // which nodes have left, so the links stay.
  if (!ctx.cluster || !ctx.nodeLinks) return;
  ctx.nodeLinks->CloseLinksUnless([&](std::string_view addr) { return ctx.cluster->HasNodeAt(addr); });
}

// Both pointers are taken by value: the coroutine's frame keeps the context and the timer alive
// even after the Server has dropped its own references.
asio::awaitable<void> sweepLoop(std::shared_ptr<ServerContext> ctx,
                                std::shared_ptr<asio::steady_timer> timer) {
  // Stop sets the flag before it cancels the timer on this strand, so the
  // loop either sees the flag or is waiting when the cancel comes.
  while (!ctx->stopped) {
    // Set anew after each round's work, so rounds never overlap: with an interval of 1 s and 200
    // ms spent on Unclaim calls, sweeps begin about 1.2 s apart.
    timer->expires_after(ctx->settings.sweepInterval);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    closeLinksToDepartedNodes(*ctx);
    std::vector<std::string> owners;
    // The two lists run in parallel: owners[i] is the client that held released[i].
    std::vector<std::string> released = ctx->registry.Sweep(Clock::now(), &owners);
    for (std::size_t i = 0; i < released.size(); ++i) {
      log::Info("Released tunnel %s", released[i]);
      // The cluster lets the name go too: a client still attached keeps
      // its other names under its lease, but not this one.
      if (ctx->cluster) {
        if (util::Error err = co_await ctx->cluster->Unclaim(owners[i], released[i])) {
          log::Warn("The cluster's directory still has tunnel %s: %s", released[i], err.Message());
        }
      }
    }
  }
}

// Completion handler for co_spawn, which passes a null pointer when the coroutine ended normally.
// Rethrowing is how the stored exception's type and text are reached.
void logCrash(std::exception_ptr crash) {
  if (!crash) return;
  try {
    std::rethrow_exception(crash);
  } catch (const std::exception& e) {
    log::Error("A listener crashed: %s", e.what());
  } catch (...) {
    log::Error("A listener crashed");
  }
}

}  // namespace

Server::Server(asio::any_io_executor executor) : executor_(std::move(executor)) {}

// Also runs when Start returns an error early, so Stop has to cope with a Server that has no
// context or timer yet.
Server::~Server() { Stop(); }

util::Result<std::shared_ptr<Server>> Server::Start(asio::any_io_executor executor,
                                                    const ServerConfig& config) {
  std::shared_ptr<Server> server(new Server(executor));
  auto tls = ServerCertificate::Load(config.tls);
  if (tls.err) return {nullptr, std::move(tls.err)};

  auto tunnel = bind(executor, config.tunnelAddr);
  if (tunnel.err) return {nullptr, std::move(tunnel.err)};
  // A front with an empty address keeps this default result: no error and no acceptors, so the
  // loops below start nothing for it and its public port is 0.
  util::Result<Acceptors> http, https;
  if (!config.httpAddr.empty()) http = bind(executor, config.httpAddr);
  if (http.err) return {nullptr, std::move(http.err)};
  if (!config.httpsAddr.empty()) https = bind(executor, config.httpsAddr);
  if (https.err) return {nullptr, std::move(https.err)};

  server->tunnelEndpoint_ = boundEndpoint(tunnel.value);
  server->httpEndpoint_ = boundEndpoint(http.value);
  server->httpsEndpoint_ = boundEndpoint(https.value);
  PublicPorts ports{config.domain, server->httpEndpoint_.port(), server->httpsEndpoint_.port()};
  std::vector<std::string> tokenDigests;
  for (const auto& token : config.authTokens) tokenDigests.push_back(Digest(token));
  server->ctx_ = std::make_shared<ServerContext>(executor, config.settings, std::move(ports), std::move(tokenDigests));
  server->ctx_->tls = std::move(tls.value);
  server->ctx_->tcpHost = server->tunnelEndpoint_.address();

  server->ctx_->ownerOf = config.ownerOf;
  if (!config.cluster.nodeAddr.empty()) {
    // Needs ctx_, and must come before makeClusterNode, which reads the nodeEndpoint_ set here.
    if (util::Error err = server->startNodeLinks(config)) return {nullptr, std::move(err)};
  }
  if (config.cluster.Enabled()) server->makeClusterNode(config);

  for (const auto& acceptor : tunnel.value) server->acceptTunnelConnections(acceptor);
  for (const auto& acceptor : http.value) server->acceptVisitors(acceptor, "http");
  for (const auto& acceptor : https.value) server->acceptVisitors(acceptor, "https");
  server->startSweeping();
  if (!server->ctx_->cluster) server->startAccepting();
  return {server, {}};
}

void Server::acceptTunnelConnections(std::shared_ptr<Acceptor> acceptor) {
  acceptors_.push_back(acceptor);
  auto onAccept = [ctx = ctx_](tcp::socket socket) {
    // Read before the socket is moved from: as arguments of one call, the two could be evaluated
    // in either order.
    auto strand = socket.get_executor();
    asio::co_spawn(strand, ServeTunnelConnection(ctx, std::move(socket)), logCrash);
  };
  starters_.push_back([this, acceptor, onAccept] {
    asio::co_spawn(acceptor->get_executor(), AcceptLoop(*acceptor, acceptor, executor_, onAccept), logCrash);
  });
}

void Server::acceptVisitors(std::shared_ptr<Acceptor> acceptor, std::string protocol) {
  acceptors_.push_back(acceptor);
  auto onAccept = [ctx = ctx_, protocol](tcp::socket socket) {
    // Fetched for each connection, not once per listener; plain http passes a null context.
    auto tls = protocol == "https" ? ctx->tls->Context() : nullptr;
    conn::ConnPtr visitor = conn::NewServerConn(std::move(socket), "vis", std::move(tls));
    asio::co_spawn(visitor->GetExecutor(), ServeHttpVisitor(ctx, visitor, protocol), CrashLogger(visitor));
  };
  starters_.push_back([this, acceptor, onAccept] {
    asio::co_spawn(acceptor->get_executor(), AcceptLoop(*acceptor, acceptor, executor_, onAccept), logCrash);
  });
}

// Loads the certificates before binding, so bad ones leave no port open. The client half serves
// the links this node opens, the server half those it accepts.
util::Error Server::startNodeLinks(const ServerConfig& config) {
  util::Result<NodeTls> tls = LoadNodeTls(config.cluster);
  if (tls.err) return tls.err;
  util::Result<Acceptors> links = bind(executor_, config.cluster.nodeAddr);
  if (links.err) return links.err;
  nodeEndpoint_ = boundEndpoint(links.value);
  ctx_->nodeLinks = std::make_shared<NodeLinks>(executor_, std::move(tls.value.client), ctx_->settings);
  for (const auto& acceptor : links.value) {
    acceptors_.push_back(acceptor);
    auto onAccept = [ctx = ctx_, context = tls.value.server](tcp::socket socket) {
      conn::ConnPtr link = conn::NewServerConn(std::move(socket), "node", context);
      asio::co_spawn(link->GetExecutor(), ServeNodeLink(ctx, link), CrashLogger(link));
    };
    starters_.push_back([this, acceptor, onAccept] {
      asio::co_spawn(acceptor->get_executor(), AcceptLoop(*acceptor, acceptor, executor_, onAccept),
                     logCrash);
    });
  }
  return {};
}

// The starters hold a raw this, so they run only while the Server lives. Clearing the list makes a
// second call do nothing.
void Server::startAccepting() {
  for (auto& start : starters_) start();
  starters_.clear();
}

void Server::makeClusterNode(const ServerConfig& config) {
  std::string address = config.cluster.nodeAddr;
  // A node bound to port 0 (tests) is reached where it was bound.
  if (address.ends_with(":0")) address = conn::EndpointString(nodeEndpoint_);
  cluster::Options options;
  options.node = address;
  options.address = address;
  options.nodeTtl = config.cluster.nodeTtl;
  options.keepAliveInterval = config.cluster.keepAliveInterval;
  // Rounded up so that the lease is not shorter than the grace: 1500 ms becomes 2 s, and a grace
  // of 0 is raised to 1 s by the next line.
  auto grace = std::chrono::ceil<std::chrono::seconds>(config.settings.reconnectGrace);
  options.clientTtl = std::max(grace, std::chrono::seconds(1));
  ctx_->cluster =
      std::make_shared<ClusterNode>(executor_, etcd::Options{.endpoints = config.cluster.endpoints}, options);
  // Runs on the cluster node's strand, so the node has to be created first.
  ctx_->tcpMirror = std::make_shared<TcpMirror>(ctx_->cluster->Strand(), config.cluster.tcpPortRetry);
}

// Does nothing and succeeds without a cluster, as Start has begun accepting by then. On an error
// the starters stay queued and no connection is accepted. The Server must outlive the wait, since
// its members are used afterwards.
asio::awaitable<util::Error> Server::JoinCluster() {
  if (!ctx_->cluster) co_return util::Error{};
  // The context owns the cluster node, which is given these callbacks; a strong pointer in them
  // could form a cycle that keeps both alive.
  std::weak_ptr<ServerContext> weak = ctx_;
  // What the directory says this node lost is served here no more: the
  // client moved to another node, or its lease ended.
  auto onLost = [weak](const cluster::Lost& lost) {
    auto ctx = weak.lock();
    if (!ctx) return;
    // An empty url means the whole client is lost and its control link is closed; otherwise just
    // the one tunnel goes and the client stays.
    if (lost.url.empty()) {
      log::Info("Client %s is no longer served here: another node took it over or its lease ended",
                ClientTag(lost.clientId));
      if (auto link = ctx->registry.Drop(lost.clientId)) link->Close();
    } else if (auto client = ctx->registry.Find(lost.clientId)) {
      log::Info("Tunnel %s is no longer served here: its lease ended", lost.url);
      ctx->registry.Release(*client, lost.url);
    }
  };
  // Every node listens on the ports of the other nodes' tcp tunnels.
  auto onTunnelsChanged = [weak](const std::vector<std::string>& urls) {
    if (auto ctx = weak.lock()) ctx->tcpMirror->Update(ctx, urls);
  };
  if (util::Error err = co_await ctx_->cluster->Start(std::move(onLost), std::move(onTunnelsChanged)))
    co_return err;
  startAccepting();
  co_return util::Error{};
}

asio::awaitable<void> Server::LeaveCluster() {
  if (ctx_ && ctx_->cluster) co_await ctx_->cluster->Stop();
}

void Server::startSweeping() {
  // A timer must not be used from two threads at once; the strand keeps the loop's waits and
  // Stop's cancel apart.
  sweep_ = std::make_shared<asio::steady_timer>(asio::make_strand(executor_));
  asio::co_spawn(sweep_->get_executor(), sweepLoop(ctx_, sweep_), logCrash);
}

// May be called again: the acceptor list and the timer are gone after the first call. It does not
// itself call LeaveCluster, which is a separate step.
void Server::Stop() {
  for (auto& acceptor : acceptors_) {
    // Closed on its own executor, where its accept loop runs. The captured pointer keeps the
    // acceptor alive after the list is cleared.
    asio::dispatch(acceptor->get_executor(), [acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  }
  acceptors_.clear();
  if (ctx_) ctx_->stopped = true;
  if (sweep_) asio::dispatch(sweep_->get_executor(), [timer = sweep_] { timer->cancel(); });
  sweep_.reset();
  if (ctx_) ctx_->registry.CloseListeners();
  if (ctx_ && ctx_->nodeLinks) ctx_->nodeLinks->Close();
  if (ctx_ && ctx_->tcpMirror) ctx_->tcpMirror->Stop();
}

}  // namespace holvo::server
