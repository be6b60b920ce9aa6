// The client model: the control connection to the tunnel server (dial,
// authenticate, ask for the tunnels, keep it alive, reconnect with
// back-off), the proxy connections that carry visitors to the local
// services, and the replay of captured requests. It is also the read-only
// state that the views draw from.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/config.h"
#include "client/metrics.h"
#include "client/mvc/mvc.h"
#include "conn/dial.h"
#include "log/logger.h"
#include "msg/msg.h"
#include "util/error.h"

namespace holvo::mux {
class StreamConn;
}

namespace holvo::client {

class StreamsLink;

// The time limits of the model, in one place. The control connection's
// pace is part of our protocol with the server; the rest are our own
// bounds on peers that go quiet.
inline constexpr std::chrono::milliseconds kPingInterval{20'000};
inline constexpr std::chrono::milliseconds kPongCheckInterval{1'000};
inline constexpr std::chrono::milliseconds kStaleAfter{15'000};
inline constexpr std::chrono::milliseconds kFirstReconnectWait{1'000};
inline constexpr std::chrono::milliseconds kMaxReconnectWait{30'000};
// A replay reads the local service's answer until the service closes the
// connection; one that keeps an idle connection open is let go after this
// much silence.
inline constexpr std::chrono::milliseconds kReplayIdleTimeout{30'000};
// After the 502 page, how long the server leg may still send before we
// close it. Closing a socket with unread input makes the kernel send a
// reset, which can destroy the page before the visitor has read it.
inline constexpr std::chrono::milliseconds kLingerAfter502{1'000};
// How long a proxied connection's change waits before it is published to
// the views: a publication wakes a thread of the shared context, and done
// at once that wake-up competes with the visitor's first byte. The
// dashboard shows nothing faster than this anyway.
inline constexpr std::chrono::milliseconds kPublishDelay{5};

// A server that accepts and then says nothing must not hold the client
// "connecting" for good: each step towards an authenticated control
// connection has this long, then the connection counts as failed and the
// usual back-off follows. Dialling through a proxy includes its answer to
// CONNECT.
inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kHandshakeTimeout{10'000};
inline constexpr std::chrono::milliseconds kAuthTimeout{10'000};
// Each ReqProxy costs a connection, so a server could make us hold as many
// as it likes. At most this many proxy connections may be on their way
// (dialled, waiting for StartProxy) at once; further requests are counted
// and each is served when one of those is started or given up, so a
// server's burst of visitors is served in full, only not all at once.
inline constexpr std::size_t kMaxIdleProxies = 64;
// Multiplexed connections held to a server that offers them: one per
// connection loop, at most this many (holvod takes as many).
inline constexpr std::size_t kMaxMuxConnections = 8;
// After a multiplexed connection failed, the first wait before the next
// (doubling up to maxReconnectWait); visitors use proxy connections
// meanwhile.
inline constexpr std::chrono::milliseconds kStreamsRetryWait{1'000};
// A multiplexed connection is pinged after this long, and one from which
// nothing came within the timeout of the PING is taken for dead: its
// visitors fail and new ones come over proxy connections meanwhile.
inline constexpr std::chrono::milliseconds kStreamsPingInterval{10'000};
inline constexpr std::chrono::milliseconds kStreamsPingTimeout{10'000};
// A proxy connection waits this long for StartProxy before it is given up.
// Servers keep a few connections in reserve until a visitor comes, so this
// is generous: it only frees what a server asked for and never used.
inline constexpr std::chrono::milliseconds kStartProxyTimeout{10 * 60'000};

// Every duration the model waits for, with the values above as defaults;
// tests shrink them.
struct Timings {
  std::chrono::milliseconds pingInterval = kPingInterval;
  std::chrono::milliseconds checkInterval = kPongCheckInterval;
  std::chrono::milliseconds staleAfter = kStaleAfter;
  std::chrono::milliseconds firstReconnectWait = kFirstReconnectWait;
  std::chrono::milliseconds maxReconnectWait = kMaxReconnectWait;
  std::chrono::milliseconds replayIdle = kReplayIdleTimeout;
  std::chrono::milliseconds lingerAfter502 = kLingerAfter502;
  std::chrono::milliseconds publishDelay = kPublishDelay;
  std::chrono::milliseconds connectTimeout = kConnectTimeout;
  std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout;
  std::chrono::milliseconds authTimeout = kAuthTimeout;
  std::chrono::milliseconds startProxyTimeout = kStartProxyTimeout;
  std::size_t maxIdleProxies = kMaxIdleProxies;
  std::size_t maxMuxConnections = kMaxMuxConnections;
  std::chrono::milliseconds streamsRetryWait = kStreamsRetryWait;
  std::chrono::milliseconds streamsPingInterval = kStreamsPingInterval;
  std::chrono::milliseconds streamsPingTimeout = kStreamsPingTimeout;
  // How Run waits between two control connections; empty means a timer.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  // The wall clock that pings and pongs are stamped with and staleness is
  // measured on (its ticks still come from timers); empty means the
  // system's clock.
  std::function<std::chrono::system_clock::time_point()> clock;
};

struct ClientMetrics {
  std::shared_ptr<Gauge> connGauge;  // made, never updated, never shown
  std::shared_ptr<Meter> connMeter;  // one mark per proxy connection whose local leg opened
  std::shared_ptr<Timer> connTimer;  // wrapping of the local leg to the end of the join
  std::shared_ptr<Timer> proxySetupTimer;  // opening the local leg
  std::shared_ptr<Histogram> bytesIn;   // per connection: server side -> local service
  std::shared_ptr<Histogram> bytesOut;  // per connection: local service -> server side
  std::shared_ptr<Counter> bytesInCount;
  std::shared_ptr<Counter> bytesOutCount;
};

ClientMetrics NewClientMetrics();

class ClientModel;

util::Result<std::shared_ptr<ClientModel>> NewClientModel(const Configuration& config,
                                                          std::shared_ptr<mvc::Controller> ctl);
// The same with other timings, its strands made on executor.
util::Result<std::shared_ptr<ClientModel>> NewClientModel(const Configuration& config,
                                                          std::shared_ptr<mvc::Controller> ctl, Timings timings,
                                                          boost::asio::any_io_executor executor);

class ClientModel final : public mvc::Model,
                          public mvc::State,
                          public log::Logger,
                          public std::enable_shared_from_this<ClientModel> {
 public:
  // Use NewClientModel: construction can fail.
  ClientModel(const Configuration& config, std::shared_ptr<mvc::Controller> ctl, Timings timings,
              boost::asio::any_io_executor executor);

  log::PrefixLogger& GetLogger() override { return logger_; }

  // State
  std::pair<std::shared_ptr<Counter>, std::shared_ptr<Histogram>> GetBytesInMetrics() override;
  std::pair<std::shared_ptr<Counter>, std::shared_ptr<Histogram>> GetBytesOutMetrics() override;
  std::string GetClientVersion() override;
  mvc::ConnStatus GetConnStatus() override;
  std::pair<std::shared_ptr<Meter>, std::shared_ptr<Timer>> GetConnectionMetrics() override;
  std::vector<proto::ProtocolPtr> GetProtocols() override;
  std::string GetServerVersion() override;
  std::vector<mvc::Tunnel> GetTunnels() override;
  mvc::UpdateStatus GetUpdateStatus() override;
  boost::asio::awaitable<void> SetUpdateStatus(mvc::UpdateStatus status) override;

  // Model
  boost::asio::awaitable<void> PlayRequest(mvc::Tunnel tunnel, std::string payload) override;
  boost::asio::awaitable<void> Run() override;
  // The model's tasks end with the process.
  boost::asio::awaitable<void> Shutdown() override { co_return; }

  // The client id of the last successful authentication; empty before.
  std::string ClientId() const;
  const ClientMetrics& Metrics() const { return metrics_; }

 private:
  friend util::Result<std::shared_ptr<ClientModel>> NewClientModel(const Configuration&,
                                                                   std::shared_ptr<mvc::Controller>, Timings,
                                                                   boost::asio::any_io_executor);

  // Hands the model, as the state, to the controller.
  boost::asio::awaitable<void> update();
  // Publishes the state from a task of its own, so a proxied connection
  // never waits for the views; while one such publication is on its way,
  // further changes ride on it (the views read live values). It starts
  // after timings.publishDelay, from a timer on `here` (the caller's loop).
  void updateSoon(boost::asio::any_io_executor here);
  boost::asio::awaitable<void> publishQueued();

  // The control connection (control.cpp).
  boost::asio::awaitable<void> control();
  boost::asio::awaitable<util::Error> serveControl(conn::ConnPtr ctl);
  // Requests of one control connection: request id -> tunnel configuration.
  using Requests = std::map<std::string, TunnelConfiguration>;
  boost::asio::awaitable<util::Error> onNewTunnel(const msg::NewTunnel& nt, const Requests& requests);
  boost::asio::awaitable<void> heartbeat(conn::ConnPtr ctl, std::shared_ptr<std::atomic<std::int64_t>> lastPong);
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d);
  // Where a proxy connection or a replay runs: a strand on one of the
  // connection loops.
  boost::asio::any_io_executor proxyExecutor();
  boost::asio::any_io_executor streamsExecutor();
  // The server leg of a control or proxy connection: direct or through the
  // outbound proxy, TLS either way.
  boost::asio::awaitable<util::Result<conn::LoggedConnPtr>> dialServer(std::string type);

  // Proxy connections (proxy.cpp) and replays (replay.cpp).
  boost::asio::awaitable<void> proxy();
  // Starts a proxy task for a ReqProxy, or counts the request for later
  // when timings_.maxIdleProxies are already on their way.
  void requestProxy();
  // A proxy task is done waiting for StartProxy: its place goes to a
  // request that waits, if any.
  void releaseIdleProxy();
  // A new control connection: requests of the old one that still wait are
  // dropped.
  void forgetDeferredProxies();
  void startProxy();
  boost::asio::awaitable<void> replay(mvc::Tunnel tunnel, std::string payload);
  std::optional<mvc::Tunnel> findTunnel(const std::string& url) const;
  // One visitor, from its StartProxy (or a stream's headers) to the end of
  // its join: over a proxy connection or a stream alike.
  // A visitor of the tunnel its StartProxy names, found by the caller.
  boost::asio::awaitable<void> serveVisitor(conn::ConnPtr remote, msg::StartProxy start, mvc::Tunnel tunnel);

  // Multiplexed connections (proxy_streams.cpp), held while the control
  // session that was offered them lives.
  void startStreams(const std::string& token, const std::shared_ptr<StreamsLink>& link);
  boost::asio::awaitable<void> keepStreams(std::string token, std::shared_ptr<StreamsLink> link);
  boost::asio::awaitable<bool> streamConnection(const std::string& token, const std::shared_ptr<StreamsLink>& link);
  void serveStream(const std::shared_ptr<mux::StreamConn>& stream);

  log::PrefixLogger logger_;
  std::string id_;                                 // guarded by mu_
  std::map<std::string, mvc::Tunnel> tunnels_;     // guarded by mu_: public URL -> tunnel
  std::string serverVersion_;                      // guarded by mu_
  ClientMetrics metrics_;
  std::atomic<int> updateStatus_{mvc::UpdateIdle};
  std::atomic<int> connStatus_{mvc::ConnConnecting};
  std::atomic<bool> updateQueued_{false};
  // Proxy connections between their ReqProxy and their StartProxy (or the
  // failure that ends them), bounded by timings_.maxIdleProxies, and the
  // requests that wait for one of them to finish.
  std::mutex proxiesMu_;
  std::size_t idleProxies_ = 0;      // guarded by proxiesMu_
  std::size_t deferredProxies_ = 0;  // guarded by proxiesMu_
  bool deferralLogged_ = false;      // guarded by proxiesMu_: once per burst
  std::map<std::string, proto::ProtocolPtr> protoMap_;
  proto::ProtocolPtr uncaptured_;  // for http and https tunnels that are not captured
  std::vector<proto::ProtocolPtr> protocols_;
  std::shared_ptr<mvc::Controller> ctl_;
  std::string serverAddr_;
  std::string proxyUrl_;
  std::string authToken_;
  conn::TlsConfig tlsConfig_;
  std::map<std::string, TunnelConfiguration> tunnelConfig_;

  Timings timings_;
  boost::asio::any_io_executor executor_;
  mutable std::mutex mu_;
};

}  // namespace holvo::client
