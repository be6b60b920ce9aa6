// The tunnel port: one TLS port for control and proxy connections, told
// apart by their first message. Auth opens a control session; RegProxy
// hands the connection to its client's pool of proxy connections.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "conn/conn.h"
#include "server/address_counter.h"
#include "server/context.h"

namespace holvo::server {

// Serves one accepted connection, from its TLS handshake on; runs on the
// socket's strand. The handshake and the first message must come within
// the handshake bound.
boost::asio::awaitable<void> ServeTunnelConnection(std::shared_ptr<ServerContext> ctx,
                                                   boost::asio::ip::tcp::socket socket);

// The same from the first message on, over a connection that is already
// made (its TLS handshake may still be pending: the first read makes it).
// The slot counts the connection as unauthenticated until its first
// message is in.
boost::asio::awaitable<void> ServeTunnelStream(std::shared_ptr<ServerContext> ctx, conn::ConnPtr c,
                                               AddressCounter::Slot unauthenticated = {});

}  // namespace holvo::server
