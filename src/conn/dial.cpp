#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "conn/dial.h"

#include <optional>
#include "conn/address.h"
#include "conn/logged_conn.h"
#include "util/format.h"

namespace holvo::conn {
namespace asio = boost::asio;
using asio::ip::tcp;
using DialResult = util::Result<LoggedConnPtr>;

namespace {

// host:port as an endpoint when the host is an IP literal and the port a
// number; nothing otherwise.
std::optional<tcp::endpoint> numericEndpoint(const std::string& host, const std::string& port) {
  boost::system::error_code notIp;
  auto ip = asio::ip::make_address(host, notIp);
  std::optional<std::uint16_t> number = ParsePort(port);
  if (notIp || !number) return std::nullopt;
  return tcp::endpoint(ip, *number);
}

// The socket and resolver of one dial, shared with the timer that ends
// them when the dial takes too long.
struct Attempt {
  explicit Attempt(const asio::any_io_executor& ex) : socket(ex), resolver(ex), timer(ex) {}
  tcp::socket socket;
  tcp::resolver resolver;
  asio::steady_timer timer;
  bool expired = false;
};

void armTimeout(const std::shared_ptr<Attempt>& attempt, std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return;
  attempt->timer.expires_after(timeout);
  attempt->timer.async_wait([attempt](boost::system::error_code ec) {
    if (ec) return;
    attempt->expired = true;
    attempt->resolver.cancel();
    boost::system::error_code ignored;
    attempt->socket.close(ignored);
  });
}

}  // namespace

asio::awaitable<util::Result<LoggedConnPtr>> Dial(std::string addr, std::string type, const TlsConfig* tls,
                                                  std::chrono::milliseconds timeout) {
  std::string host, port;
  if (auto err = SplitHostPort(addr, host, port))
    co_return DialResult{nullptr, util::Errorf("dial tcp: %s", err.Message())};

  auto executor = co_await asio::this_coro::executor;
  auto attempt = std::make_shared<Attempt>(executor);
  armTimeout(attempt, timeout);
  auto failed = [&](const std::string& why) {
    attempt->timer.cancel();
    return DialResult{nullptr, util::Errorf("dial tcp %s: %s", addr, attempt->expired ? "i/o timeout" : why)};
  };
  tcp::socket& socket = attempt->socket;
  if (auto literal = numericEndpoint(host, port)) {
    // An IP literal needs no lookup: the resolver would hand it to a thread
    // of its own and back, which a new visitor's first byte waits for.
    auto [connectError] = co_await socket.async_connect(*literal, asio::as_tuple(asio::use_awaitable));
    if (connectError || attempt->expired) co_return failed(connectError.message());
  } else {
    auto [resolveError, endpoints] =
        co_await attempt->resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (resolveError || attempt->expired) {
      co_return failed(util::Sprintf("lookup %s: %s", host, resolveError.message()));
    }
    auto [connectError, endpoint] =
        co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
    if (connectError || attempt->expired) co_return failed(connectError.message());
  }
  attempt->timer.cancel();

  auto conn = wrapConn(std::move(socket), std::move(type));
  conn->setDialledHost(host);
  // The address is put into words only for a line that will be written.
  if (log::Enabled(log::Level::Debug)) conn->Debug("New connection to: %v", EndpointString(conn->RemoteAddr()));
  if (tls != nullptr) conn->StartTLS(*tls);
  co_return DialResult{conn, {}};
}

}  // namespace holvo::conn
