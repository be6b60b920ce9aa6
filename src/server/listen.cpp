#include "server/listen.h"

#include "util/runtime.h"

#include <sys/socket.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <charconv>
#include <chrono>

#include "conn/dial.h"
#include "conn/logged_conn.h"
#include "log/logger.h"
#include "util/format.h"

namespace holvo::server {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

}  // namespace

util::Result<tcp::endpoint> ResolveListenAddress(std::string_view addr) {
  std::string host, portText;
  if (util::Error err = conn::SplitHostPort(addr, host, portText)) return {{}, std::move(err)};
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return {{}, util::Errorf("address %s: invalid port %q", addr, portText)};
  }
  if (host.empty()) return {tcp::endpoint(asio::ip::address_v6::any(), static_cast<std::uint16_t>(port)), {}};
  boost::system::error_code bad;
  asio::ip::address ip = asio::ip::make_address(host, bad);
  if (!bad) return {tcp::endpoint(ip, static_cast<std::uint16_t>(port)), {}};

  asio::io_context io;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, portText, bad);
  if (bad || results.empty()) {
    return {{}, util::Errorf("address %s: lookup %s: %s", addr, host, bad ? bad.message() : "no address")};
  }
  return {results.begin()->endpoint(), {}};
}

util::Result<tcp::acceptor> Listen(asio::any_io_executor executor, const tcp::endpoint& endpoint,
                                   bool reusePort) {
  tcp::acceptor acceptor(executor);
  tcp::endpoint at = endpoint;
  boost::system::error_code ec;
  acceptor.open(at.protocol(), ec);
  // Every interface: both IPv6 and IPv4 where the host has IPv6, only
  // IPv4 where it has not.
  if (ec && at.address().is_v6() && at.address().is_unspecified()) {
    at = tcp::endpoint(asio::ip::address_v4::any(), at.port());
    acceptor.open(at.protocol(), ec);
  }
  if (!ec && at.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && reusePort) {
    int on = 1;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
      ec = boost::system::error_code(errno, boost::system::system_category());
    }
  }
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return {tcp::acceptor(executor),
            util::Errorf("listen tcp %s: %s", conn::EndpointString(at), ec.message())};
  return {std::move(acceptor), {}};
}

util::Result<std::vector<std::shared_ptr<tcp::acceptor>>> ListenOnLoops(asio::any_io_executor executor,
                                                                        const tcp::endpoint& endpoint) {
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::vector<asio::any_io_executor> loops = util::ConnectionLoopExecutors();
  if (loops.empty() || executor != util::Executor()) {
    util::Result<tcp::acceptor> one = Listen(asio::make_strand(executor), endpoint);
    if (one.err) return {{}, std::move(one.err)};
    acceptors.push_back(std::make_shared<tcp::acceptor>(std::move(one.value)));
    return {std::move(acceptors), {}};
  }
  // A plain bind first: it fails, as any listener's would, when the port is
  // taken, also by another holvod whose acceptors share it among
  // themselves; and it picks the port when none was asked for.
  tcp::endpoint at;
  {
    util::Result<tcp::acceptor> probe = Listen(executor, endpoint);
    if (probe.err) return {{}, std::move(probe.err)};
    boost::system::error_code ignored;
    at = probe.value.local_endpoint(ignored);
  }
  for (const auto& loop : loops) {
    util::Result<tcp::acceptor> bound = Listen(loop, at, true);
    if (bound.err) return {{}, std::move(bound.err)};
    acceptors.push_back(std::make_shared<tcp::acceptor>(std::move(bound.value)));
  }
  return {std::move(acceptors), {}};
}

namespace {

bool onConnectionLoop(const asio::any_io_executor& executor) {
  for (const auto& loop : util::ConnectionLoopExecutors()) {
    if (loop == executor) return true;
  }
  return false;
}

// Where an accepted connection lives: see AcceptLoop.
asio::any_io_executor connectionExecutor(bool acceptorOnLoop, tcp::acceptor& acceptor,
                                         const asio::any_io_executor& executor) {
  if (acceptorOnLoop) return acceptor.get_executor();
  return executor == util::Executor() ? util::ConnectionExecutor() : executor;
}

}  // namespace

asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, std::shared_ptr<void> keep,
                                 asio::any_io_executor executor, std::function<void(tcp::socket)> onAccept) {
  (void)keep;  // held by the frame until the loop ends
  const bool acceptorOnLoop = onConnectionLoop(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(
        asio::make_strand(connectionExecutor(acceptorOnLoop, acceptor, executor)),
        asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Failures for want of resources (file descriptors, memory) would
      // repeat at once: a short pause keeps the loop from spinning.
      log::Warn("Failed to accept a connection: %s", ec.message());
      asio::steady_timer pause(acceptor.get_executor(), kAcceptRetryPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    onAccept(std::move(socket));
  }
}

}  // namespace holvo::server
