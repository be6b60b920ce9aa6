#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "conn/dial.h"
#include "conn/logged_conn.h"
#include "util/format.h"

namespace holvo::conn {
namespace asio = boost::asio;
using asio::ip::tcp;
using DialResult = util::Result<LoggedConnPtr>;

util::Error SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  auto fail = [addr](const char* why) { return util::Errorf("address %s: %s", addr, why); };
  std::size_t colon;
  if (!addr.empty() && addr.front() == '[') {
    std::size_t close = addr.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == addr.size()) return fail("missing port in address");
    if (addr[close + 1] != ':') return fail("missing port in address");
    host = std::string(addr.substr(1, close - 1));
    colon = close + 1;
  } else {
    colon = addr.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    if (addr.substr(0, colon).find(':') != std::string_view::npos) return fail("too many colons in address");
    host = std::string(addr.substr(0, colon));
  }
  port = std::string(addr.substr(colon + 1));
  if (port.find_first_of("[]") != std::string::npos || host.find_first_of("[]") != std::string::npos) {
    return fail("unexpected bracket in address");
  }
  return {};
}

asio::awaitable<util::Result<LoggedConnPtr>> Dial(std::string addr, std::string type, const TlsConfig* tls) {
  std::string host, port;
  if (auto err = SplitHostPort(addr, host, port))
    co_return DialResult{nullptr, util::Errorf("dial tcp: %s", err.Message())};

  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolveError, endpoints] =
      co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (resolveError) {
    co_return DialResult{nullptr,
                         util::Errorf("dial tcp %s: lookup %s: %s", addr, host, resolveError.message())};
  }
  tcp::socket socket(executor);
  auto [connectError, endpoint] =
      co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  if (connectError)
    co_return DialResult{nullptr, util::Errorf("dial tcp %s: %s", addr, connectError.message())};

  auto conn = wrapConn(std::move(socket), std::move(type));
  conn->setDialledHost(host);
  conn->Debug("New connection to: %v", EndpointString(conn->RemoteAddr()));
  if (tls != nullptr) conn->StartTLS(*tls);
  co_return DialResult{conn, {}};
}

}  // namespace holvo::conn
