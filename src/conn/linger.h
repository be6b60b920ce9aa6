// The linger after an answer that ends a connection (an error page):
// closing with the peer's bytes still unread would reset the connection,
// and a reset can destroy the page in flight before the peer has read it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "conn/conn.h"

namespace holvo::conn {

// Reads and drops what the peer still sends, until it ends its side or
// `bound` has passed (then the connection is closed, which ends the read).
// Run it on the connection's executor.
boost::asio::awaitable<void> Linger(ConnPtr c, std::chrono::milliseconds bound);

}  // namespace holvo::conn
