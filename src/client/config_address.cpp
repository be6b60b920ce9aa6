#include "client/config_address.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstdlib>

#include "conn/address.h"
#include "conn/listen.h"
#include "util/format.h"

namespace holvo::client {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// strconv.Atoi's notion of a decimal integer: an optional sign and digits
// that fit in 64 bits.
bool isDecimalInteger(const std::string& s) {
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size()) return false;
  for (std::size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return false;
  }
  errno = 0;
  std::strtoll(s.c_str(), nullptr, 10);
  return errno != ERANGE;
}

// Whether a TCP listener could take this port on all interfaces right now.
bool canListen(const std::string& port) {
  std::optional<std::uint16_t> number = conn::ParsePort(port);
  asio::io_context io;
  bool digits = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
  if (!number && digits) return false;
  if (!number) {
    // A service name, as listeners take them too.
    boost::system::error_code unknown;
    auto found = tcp::resolver(io).resolve(tcp::v4(), "", port, tcp::resolver::passive, unknown);
    if (unknown || found.empty()) return false;
    number = found.begin()->endpoint().port();
  }
  return !conn::Listen(io.get_executor(), tcp::endpoint(asio::ip::address_v6::any(), *number)).err;
}

// Asks the system for a port that is free to listen on.
util::Result<int> freePort() {
  asio::io_context io;
  auto bound = conn::Listen(io.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  if (bound.err) return {0, bound.err};
  boost::system::error_code ec;
  return {bound.value.local_endpoint(ec).port(), {}};
}

}  // namespace

util::Result<std::string> normalizeAddress(const std::string& addr, const std::string& name) {
  std::string address = isDecimalInteger(addr) ? ":" + addr : addr;
  std::string host, port;
  if (util::Error err = conn::SplitHostPort(address, host, port)) {
    return {"", util::Errorf("Invalid address %s '%s': %s", name, address, err)};
  }
  if (host.empty()) host = "127.0.0.1";
  // IPv6 hosts keep their brackets so that the address still splits and
  // dials later.
  return {conn::JoinHostPort(host, port), {}};
}

util::Result<std::string> uniqueAddress(const std::string& addr) {
  std::string host, port;
  if (util::Error err = conn::SplitHostPort(addr, host, port)) return {"", err};
  if (canListen(port)) return {addr, {}};
  auto free = freePort();
  if (free.err) return {"", free.err};
  return {conn::JoinHostPort(host, std::to_string(free.value)), {}};
}

}  // namespace holvo::client
