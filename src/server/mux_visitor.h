// A visitor served over a stream of one of its client's multiplexed
// connections, when the client has one: a CONNECT stream carries what a
// proxy connection's StartProxy would (the tunnel's URL and the visitor's
// address), then the visitor's bytes both ways.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "conn/conn.h"
#include "server/context.h"
#include "server/registry.h"
#include "server/request_gate.h"

namespace holvo::server {

// False when no stream could be opened (no multiplexed connection, or it
// failed or refused) for a visitor that stayed on its loop: the visitor
// is untouched, for a proxy connection to serve. True once the visitor
// was served, or was handed to the multiplexed connection's loop, whose
// task then serves it to its end (by a proxy connection if no stream
// comes) after this returns.
boost::asio::awaitable<bool> ServeOverStream(std::shared_ptr<ServerContext> ctx, conn::ConnPtr visitor,
                                             const Route& route, const std::string& alreadyRead,
                                             std::shared_ptr<RequestGate> gate);

}  // namespace holvo::server
