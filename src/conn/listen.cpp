/*
 * Turns a listen address into an endpoint, and an endpoint into a listening acceptor, with
 * failures returned as values. The two steps meet in the IPv6 wildcard: an empty host yields it,
 * and Listen falls back to IPv4 for it alone.
 */
#include "conn/listen.h"

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>

#include "conn/address.h"
#include "conn/logged_conn.h"
#include "util/format.h"

namespace holvo::conn {
namespace asio = boost::asio;
using asio::ip::tcp;

util::Result<tcp::endpoint> ResolveListenAddress(std::string_view addr) {
  std::string host, portText;
  if (util::Error err = SplitHostPort(addr, host, portText)) return {{}, std::move(err)};
  std::optional<std::uint16_t> port = ParsePort(portText);
  if (!port) return {{}, util::Errorf("address %s: invalid port %q", addr, portText)};
  // ":8080" becomes [::]:8080, which Listen can also serve over IPv4.
  if (host.empty()) return {tcp::endpoint(asio::ip::address_v6::any(), *port), {}};
  boost::system::error_code bad;
  asio::ip::address ip = asio::ip::make_address(host, bad);
  if (!bad) return {tcp::endpoint(ip, *port), {}};

  // Literal addresses have returned by now, so only names reach this blocking lookup.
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
  // A specific IPv6 address keeps its error, since an IPv4 socket could not stand in for it.
  if (ec && at.address().is_v6() && at.address().is_unspecified()) {
    at = tcp::endpoint(asio::ip::address_v4::any(), at.port());
    acceptor.open(at.protocol(), ec);
  }
  // These options must be set before bind to affect it; each step is skipped once ec is set, so
  // the first failure is the one reported.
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
    return {tcp::acceptor(executor), util::Errorf("listen tcp %s: %s", EndpointString(at), ec.message())};
  return {std::move(acceptor), {}};
}

}  // namespace holvo::conn
