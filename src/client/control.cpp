// The control connection: reconnecting with back-off, authenticating,
// asking for the tunnels, serving the server's messages, and the heartbeat.
#include <time.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "client/deadline.h"
#include "client/model.h"
#include "client/streams_link.h"
#include "conn/logged_conn.h"
#include "conn/proxy.h"
#include "msg/frame.h"
#include "util/format.h"
#include "util/id.h"
#include "util/runtime.h"
#include "version/version.h"

namespace holvo::client {
namespace asio = boost::asio;
using boost::system::error_code;
using std::chrono::milliseconds;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// What the client was built for, in the server's vocabulary.
#if defined(__linux__)
constexpr const char* kOS = "linux";
#elif defined(__APPLE__)
constexpr const char* kOS = "darwin";
#else
constexpr const char* kOS = "unknown";
#endif
#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#else
constexpr const char* kArch = "unknown";
#endif

std::int64_t nowNanos(const Timings& timings) {
  auto now = timings.clock ? timings.clock() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
}

// "2006-01-02 15:04:05.123456789 +0100 CET": local date and time with the
// fraction (trailing zeros dropped), the offset and the zone's name.
std::string formatTime(std::int64_t nanos) {
  time_t seconds = static_cast<time_t>(nanos / 1'000'000'000);
  long fraction = static_cast<long>(nanos % 1'000'000'000);
  struct tm tm {};
  localtime_r(&seconds, &tm);
  char date[32], zone[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  std::string out = date;
  if (fraction != 0) {
    std::string digits = util::Sprintf("%09d", fraction);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + " " + zone;
}

std::string joinProtocols(const TunnelConfiguration& tunnel) {
  std::string out;
  for (const auto& [name, addr] : tunnel.Protocols) {
    if (!out.empty()) out += '+';
    out += name;
  }
  return out;
}

// The heartbeat waits on its two tickers through one channel, so a tick is
// never lost to a race between two waits.
enum class Tick { ping, check };
struct Tickers {
  explicit Tickers(asio::any_io_executor ex) : events(ex, 0), ping(ex), check(ex) {}
  asio::experimental::concurrent_channel<void(error_code, Tick)> events;
  asio::steady_timer ping, check;

  // Ends both tickers; call on the tickers' executor.
  void stop() {
    events.close();
    ping.cancel();
    check.cancel();
  }
};

// Sends `kind` every `every` until the heartbeat stops. Ticks that the
// heartbeat is too busy to take are dropped, not bunched up.
asio::awaitable<void> tick(std::shared_ptr<Tickers> t, asio::steady_timer& timer, Tick kind, milliseconds every) {
  auto next = std::chrono::steady_clock::now() + every;
  for (;;) {
    timer.expires_at(next);
    auto [waitError] = co_await timer.async_wait(kUseTuple);
    if (waitError || !t->events.is_open()) co_return;
    auto [sendError] = co_await t->events.async_send(error_code{}, kind, kUseTuple);
    if (sendError) co_return;
    next += every;
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + every;
  }
}

}  // namespace

asio::any_io_executor ClientModel::proxyExecutor() {
  // The model's own executor (tests run it on a private context) unless the
  // program started connection loops.
  if (executor_ == util::Executor()) return asio::make_strand(util::ConnectionExecutor());
  return asio::make_strand(executor_);
}

asio::awaitable<void> ClientModel::sleep(milliseconds d) {
  if (timings_.sleep) {
    co_await timings_.sleep(d);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kUseTuple);
}

asio::awaitable<void> ClientModel::Run() {
  auto self = shared_from_this();
  milliseconds wait = timings_.firstReconnectWait;
  for (;;) {
    // Each control connection and its heartbeat live on a strand of their own.
    co_await asio::co_spawn(asio::make_strand(executor_), control(), asio::use_awaitable);
    if (connStatus_ == mvc::ConnOnline) wait = timings_.firstReconnectWait;
    log::Info("Waiting %d seconds before reconnecting",
              static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
    co_await sleep(wait);
    wait = std::min(wait * 2, timings_.maxReconnectWait);
    connStatus_ = mvc::ConnReconnecting;
    co_await update();
  }
}

asio::awaitable<util::Result<conn::LoggedConnPtr>> ClientModel::dialServer(std::string type) {
  if (!proxyUrl_.empty()) {
    co_return co_await conn::DialHttpProxy(proxyUrl_, serverAddr_, std::move(type), tlsConfig_,
                                           timings_.connectTimeout);
  }
  co_return co_await conn::Dial(serverAddr_, std::move(type), &tlsConfig_, timings_.connectTimeout);
}

asio::awaitable<void> ClientModel::control() {
  auto self = shared_from_this();
  conn::LoggedConnPtr ctl;
  util::Error failure;
  // A fault while serving one connection must not end the reconnect loop:
  // it is reported like any other failure and the connection is retried.
  try {
    auto dialled = co_await dialServer("ctl");
    if (dialled.err) {
      failure = dialled.err;
    } else {
      ctl = dialled.value;
      failure = co_await serveControl(ctl);
    }
  } catch (const std::exception& fault) {
    failure = util::Error(fault.what());
  }
  if (ctl) ctl->Close();
  if (failure) log::Error("control recovering from failure %v", failure);
}

// From the first write to the failure that ends the connection. An empty
// error means the connection ended as it should (authentication refused).
asio::awaitable<util::Error> ClientModel::serveControl(conn::ConnPtr ctl) {
  {
    // The TLS handshake happens on this first write.
    Deadline handshake(ctl, timings_.handshakeTimeout);
    auto err = co_await msg::WriteMsg(
        *ctl, msg::Auth(version::kProto, version::MajorMinor(), authToken_, "", kOS, kArch, ClientId()));
    if (handshake.Expired()) {
      co_return util::Errorf("Server did not complete the TLS handshake within %s",
                             DurationText(timings_.handshakeTimeout));
    }
    if (err) co_return err;
  }
  msg::AuthResp auth;
  {
    Deadline answer(ctl, timings_.authTimeout);
    auto err = co_await msg::ReadMsgInto(*ctl, auth);
    if (answer.Expired()) {
      co_return util::Errorf("Server did not answer Auth within %s", DurationText(timings_.authTimeout));
    }
    if (err) co_return err;
  }
  if (!auth.Error.empty()) {
    co_await ctl_->Shutdown(util::Sprintf("Failed to authenticate to server: %s", auth.Error));
    co_return util::Error{};
  }
  {
    std::lock_guard lock(mu_);
    id_ = auth.ClientId;
    serverVersion_ = auth.MmVersion;
  }
  forgetDeferredProxies();
  Info("Authenticated with server, client id: %v", auth.ClientId);
  co_await update();
  // Only a server that offers multiplexed connections gets one.
  EndStreamsOnExit streams;
  if (!auth.MuxToken.empty() && timings_.maxMuxConnections > 0) {
    streams.link = std::make_shared<StreamsLink>();
    startStreams(auth.MuxToken, streams.link);
  }

  Requests requests;
  for (const auto& [name, tunnel] : tunnelConfig_) {
    msg::ReqTunnel req(name, util::RandId(8), joinProtocols(tunnel), tunnel.Hostname, tunnel.Subdomain,
                       tunnel.HttpAuth, tunnel.RemotePort);
    if (auto err = co_await msg::WriteMsg(*ctl, req)) co_return err;
    requests.emplace(req.ReqId, tunnel);
  }

  // From here on the heartbeat is the connection's only writer.
  auto lastPong = std::make_shared<std::atomic<std::int64_t>>(nowNanos(timings_));
  ctl_->Go([self = shared_from_this(), ctl, lastPong]() { return self->heartbeat(ctl, lastPong); },
           ctl->GetExecutor());

  for (;;) {
    auto read = co_await msg::ReadMsg(*ctl);
    if (read.err) co_return read.err;
    if (!read.value) {
      ctl->Warn("Ignoring unknown control message %v ", "<nil>");
      continue;
    }
    const msg::Message& m = *read.value;
    if (std::holds_alternative<msg::Pong>(m)) {
      lastPong->store(nowNanos(timings_));
    } else if (std::holds_alternative<msg::ReqProxy>(m)) {
      requestProxy();
    } else if (const auto* nt = std::get_if<msg::NewTunnel>(&m)) {
      if (auto err = co_await onNewTunnel(*nt, requests)) co_return err;
    } else {
      ctl->Warn("Ignoring unknown control message %v ", msg::Describe(m));
    }
  }
}

void ClientModel::startProxy() {
  // Each proxy connection, its legs, join and capture on a strand of its own.
  ctl_->Go([self = shared_from_this()]() { return self->proxy(); }, proxyExecutor());
}

void ClientModel::requestProxy() {
  {
    std::lock_guard lock(proxiesMu_);
    if (idleProxies_ >= timings_.maxIdleProxies) {
      ++deferredProxies_;
      if (!std::exchange(deferralLogged_, true)) {
        Warn("Deferring ReqProxy: %d proxy connections already wait for StartProxy",
             static_cast<std::uint64_t>(timings_.maxIdleProxies));
      }
      return;
    }
    ++idleProxies_;
  }
  startProxy();
}

void ClientModel::releaseIdleProxy() {
  {
    std::lock_guard lock(proxiesMu_);
    if (deferredProxies_ == 0) {
      --idleProxies_;
      deferralLogged_ = false;
      return;
    }
    --deferredProxies_;  // the place passes on
  }
  startProxy();
}

void ClientModel::forgetDeferredProxies() {
  std::lock_guard lock(proxiesMu_);
  deferredProxies_ = 0;
}

asio::awaitable<util::Error> ClientModel::onNewTunnel(const msg::NewTunnel& nt, const Requests& requests) {
  if (!nt.Error.empty()) {
    std::string text = util::Sprintf("Server failed to allocate tunnel: %s", nt.Error);
    Error("%s", text);
    co_await ctl_->Shutdown(text);
    co_return util::Error{};
  }
  auto request = requests.find(nt.ReqId);
  if (request == requests.end()) {
    co_return util::Errorf("Server answered a tunnel request this connection never made: %q", nt.ReqId);
  }
  auto wrapper = protoMap_.find(nt.Protocol);
  if (wrapper == protoMap_.end()) {
    // Without a wrapper no visitor could be served: the tunnel stays out of
    // the table, and the connection goes on.
    Warn("Not registering tunnel %s: no handler for protocol %q", nt.Url, nt.Protocol);
    co_return util::Error{};
  }
  const auto& protocols = request->second.Protocols;
  auto local = protocols.find(nt.Protocol);
  proto::ProtocolPtr carrier = wrapper->second;
  if (!request->second.Captured && carrier->GetName() == "http") carrier = uncaptured_;
  mvc::Tunnel tunnel{nt.Url, carrier, local != protocols.end() ? local->second : std::string()};
  {
    std::lock_guard lock(mu_);
    tunnels_[nt.Url] = std::move(tunnel);
  }
  connStatus_ = mvc::ConnOnline;
  Info("Tunnel established at %v", nt.Url);
  co_await update();
  co_return util::Error{};
}

asio::awaitable<void> ClientModel::heartbeat(conn::ConnPtr ctl, std::shared_ptr<std::atomic<std::int64_t>> lastPong) {
  auto self = shared_from_this();
  // Just before the first pong, so that no pong is awaited before the first ping.
  std::int64_t lastPing = lastPong->load() - 1;
  auto ex = co_await asio::this_coro::executor;
  auto tickers = std::make_shared<Tickers>(ex);
  asio::co_spawn(ex, tick(tickers, tickers->ping, Tick::ping, timings_.pingInterval), asio::detached);
  asio::co_spawn(ex, tick(tickers, tickers->check, Tick::check, timings_.checkInterval), asio::detached);

  const std::int64_t staleNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(timings_.staleAfter).count();
  for (;;) {
    auto [ec, kind] = co_await tickers->events.async_receive(kUseTuple);
    if (ec) break;
    if (kind == Tick::ping) {
      // Taken before the write: the pong can be read before the write has
      // returned, and must then count as newer than the ping.
      std::int64_t sent = nowNanos(timings_);
      if (auto err = co_await msg::WriteMsg(*ctl, msg::Ping{})) {
        ctl->Debug("Got error %v when writing PingMsg", err);
        break;
      }
      lastPing = sent;
      continue;
    }
    std::int64_t pong = lastPong->load();
    std::int64_t sincePing = nowNanos(timings_) - lastPing;
    if (pong < lastPing && sincePing > staleNanos) {
      Info("Last ping: %v, Last pong: %v", formatTime(lastPing), formatTime(pong));
      Info("Connection stale, haven't gotten PongMsg in %d seconds", sincePing / 1'000'000'000);
      break;
    }
  }
  tickers->stop();
  // The control task's pending read fails, and a reconnection follows.
  ctl->Close();
}

}  // namespace holvo::client
