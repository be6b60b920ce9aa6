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

// False when the client has no multiplexed connection, or when no stream
// could be opened for a visitor that cannot come to its loop (itself a
// stream, forwarded by another node): the visitor is untouched, for a
// proxy connection to serve. Otherwise true once the visitor was served
// on the multiplexed connection's loop (by a proxy connection there when
// no stream came), or was handed to that loop, whose task then serves it
// to its end after this returns. route and alreadyRead are taken (moved
// from) only when it returns true.
boost::asio::awaitable<bool> ServeOverStream(std::shared_ptr<ServerContext> ctx, conn::ConnPtr visitor,
                                             Route& route, std::string& alreadyRead,
                                             std::shared_ptr<RequestGate> gate);

}  // namespace holvo::server
