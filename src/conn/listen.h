// Listening sockets: reading a listen address and binding an acceptor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include "util/error.h"

namespace holvo::conn {

// "host:port", "[v6]:port" or ":port"; the host may be a name, which is
// resolved now (so not on an event loop). An empty host means every
// interface.
util::Result<boost::asio::ip::tcp::endpoint> ResolveListenAddress(std::string_view addr);

// An acceptor bound to endpoint and listening, on executor. The
// unspecified IPv6 address means every interface: IPv6 and IPv4 where the
// host has IPv6, IPv4 alone where it has not. With reusePort, several
// acceptors may share the port (SO_REUSEPORT). Errors name the address:
// "listen tcp 127.0.0.1:80: Permission denied".
util::Result<boost::asio::ip::tcp::acceptor> Listen(boost::asio::any_io_executor executor,
                                                    const boost::asio::ip::tcp::endpoint& endpoint,
                                                    bool reusePort = false);

}  // namespace holvo::conn
