// holvod's listening sockets: acceptors spread over the connection loops
// and the loop that accepts on them. (Binding one: conn/listen.h.)
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "conn/listen.h"
#include "util/error.h"

namespace holvo::server {

// Acceptors for one address. When the program runs connection loops and
// executor is the shared one, there is one acceptor per loop, all bound to
// the same port (SO_REUSEPORT, so the kernel spreads new connections over
// them) and each connection is served on the loop that accepted it: no
// thread is woken between the accept and the first read. Otherwise there
// is one acceptor, on a strand of executor.
util::Result<std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>>> ListenOnLoops(
    boost::asio::any_io_executor executor, const boost::asio::ip::tcp::endpoint& endpoint);

// Accepts until the acceptor is closed (on its own executor). Each
// connection's socket, handed to onAccept, lives on the acceptor's own
// loop when that is a connection loop, else on the next connection loop
// (a loop has one thread: no strand is needed), else on a fresh strand of
// executor (when no loop was started, or executor is not the shared
// one). keep is held until the loop ends.
boost::asio::awaitable<void> AcceptLoop(boost::asio::ip::tcp::acceptor& acceptor, std::shared_ptr<void> keep,
                                        boost::asio::any_io_executor executor,
                                        std::function<void(boost::asio::ip::tcp::socket)> onAccept);

}  // namespace holvo::server
