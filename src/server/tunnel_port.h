// The tunnel port: one TLS port for control and proxy connections, told
// apart by their first message. Auth opens a control session; RegProxy
// hands the connection to its client's pool of proxy connections.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "server/context.h"

namespace holvo::server {

// Serves one accepted connection, from its TLS handshake on; runs on the
// socket's strand. The handshake and the first message must come within
// the handshake bound.
boost::asio::awaitable<void> ServeTunnelConnection(std::shared_ptr<ServerContext> ctx,
                                                   boost::asio::ip::tcp::socket socket);

}  // namespace holvo::server
