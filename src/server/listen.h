// Listening sockets: parsing holvod's listen addresses and binding them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "util/error.h"

namespace holvo::server {

// "host:port", "[v6]:port" or ":port"; the host may be a name, which is
// resolved now. An empty host means every interface.
util::Result<boost::asio::ip::tcp::endpoint> ResolveListenAddress(std::string_view addr);

// An acceptor bound to endpoint and listening, on executor. Errors name
// the address: "listen tcp 127.0.0.1:80: Permission denied".
util::Result<boost::asio::ip::tcp::acceptor> Listen(boost::asio::any_io_executor executor,
                                                    const boost::asio::ip::tcp::endpoint& endpoint);

// Accepts until the acceptor is closed (on its own executor, a strand).
// Each connection gets a socket on a fresh strand of executor, handed to
// onAccept. keep is held until the loop ends.
boost::asio::awaitable<void> AcceptLoop(boost::asio::ip::tcp::acceptor& acceptor, std::shared_ptr<void> keep,
                                        boost::asio::any_io_executor executor,
                                        std::function<void(boost::asio::ip::tcp::socket)> onAccept);

}  // namespace holvo::server
