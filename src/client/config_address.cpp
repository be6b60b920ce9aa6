// Addresses of the configuration: Go-style host:port splitting, bare
// ports, and the free-port fallback for the inspector.
#include "client/config.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/format.h"
#include "util/text.h"

namespace holvo::client {
namespace {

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
  bool numeric = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
  if (numeric && (port.size() > 5 || std::stoul(port) > 0xFFFF)) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | (numeric ? AI_NUMERICSERV : 0);
  addrinfo* found = nullptr;
  int fd = -1;
  if (::getaddrinfo(nullptr, port.c_str(), &hints, &found) == 0) {
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      int off = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    } else {
      // No IPv6 on this host: all interfaces means all IPv4 ones.
      ::freeaddrinfo(found);
      found = nullptr;
      hints.ai_family = AF_INET;
      if (::getaddrinfo(nullptr, port.c_str(), &hints, &found) != 0) return false;
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
  }
  bool ok = false;
  if (fd >= 0 && found) {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ok = ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, 1) == 0;
  }
  if (fd >= 0) ::close(fd);
  if (found) ::freeaddrinfo(found);
  return ok;
}

// Asks the system for a port that is free to listen on.
util::Result<int> freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {0, util::Errorf("listen tcp 127.0.0.1:0: socket: %s", util::ErrnoText(errno))};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return {0, util::Errorf("listen tcp 127.0.0.1:0: %s", util::ErrnoText(err))};
  }
  ::close(fd);
  return {ntohs(addr.sin_port), {}};
}

}  // namespace

util::Error SplitHostPort(const std::string& hostport, std::string& host, std::string& port) {
  auto fail = [&](const char* why) {
    return hostport.empty() ? util::Error(why) : util::Errorf("address %s: %s", hostport, why);
  };
  constexpr const char* kMissingPort = "missing port in address";
  constexpr const char* kTooManyColons = "too many colons in address";
  std::size_t i = hostport.rfind(':');
  if (i == std::string::npos) return fail(kMissingPort);
  std::size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    std::size_t end = hostport.find(']');
    if (end == std::string::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    if (end + 1 != i) return fail(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string::npos) return fail(kTooManyColons);
  }
  if (hostport.find('[', j) != std::string::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string::npos) return fail("unexpected ']' in address");
  port = hostport.substr(i + 1);
  return {};
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

util::Result<std::string> normalizeAddress(const std::string& addr, const std::string& name) {
  std::string address = isDecimalInteger(addr) ? ":" + addr : addr;
  std::string host, port;
  if (util::Error err = SplitHostPort(address, host, port)) {
    return {"", util::Errorf("Invalid address %s '%s': %s", name, address, err)};
  }
  if (host.empty()) host = "127.0.0.1";
  // IPv6 hosts keep their brackets so that the address still splits and
  // dials later.
  return {JoinHostPort(host, port), {}};
}

util::Result<std::string> uniqueAddress(const std::string& addr) {
  std::string host, port;
  if (util::Error err = SplitHostPort(addr, host, port)) return {"", err};
  if (canListen(port)) return {addr, {}};
  auto free = freePort();
  if (free.err) return {"", free.err};
  return {JoinHostPort(host, std::to_string(free.value)), {}};
}

}  // namespace holvo::client
