// One visitor's connection, once its tunnel is known: a proxy connection
// is taken from the tunnel client's pool, told whom it serves
// (StartProxy), handed what was already read from the visitor, and joined
// with the visitor until either side ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "conn/conn.h"
#include "server/context.h"
#include "server/registry.h"
#include "server/request_gate.h"

namespace holvo::server {

// Starts on the visitor connection's strand; StartProxy and the join run
// on the one loop that JoinLoop picks for the two. A visitor for whom no proxy
// connection comes in time gets the 502 page (http, https) or is closed
// (tcp). http and https visitors pass their requests through gate, which
// has seen alreadyRead already; tcp visitors have none. It may end while
// the visitor is still served: one that moved to its stream's loop is
// served by a task of that loop (see ServeOverStream).
boost::asio::awaitable<void> ServeVisitor(std::shared_ptr<ServerContext> ctx, conn::ConnPtr visitor,
                                          Route route, std::string alreadyRead,
                                          std::shared_ptr<RequestGate> gate = nullptr);

// ServeVisitor's way without a stream: a spare proxy connection of the
// client's pool, or the 502 page (http, https) or a close (tcp) when none
// comes in time. alreadyRead has been through gate already.
boost::asio::awaitable<void> ServeByProxy(std::shared_ptr<ServerContext> ctx, conn::ConnPtr visitor, Route route,
                                          std::string alreadyRead, std::shared_ptr<RequestGate> gate);

// The join of a visitor with the proxy connection or stream that serves
// it, counted as served; http and https visitors through their gate. Run
// it on the loop that JoinLoop gave the two.
boost::asio::awaitable<void> JoinVisitor(std::shared_ptr<ServerContext> ctx, conn::ConnPtr visitor,
                                         conn::ConnPtr served, Route route,
                                         std::shared_ptr<RequestGate> gate);

// The visitor's address for the client: the connection's peer, or where
// another node of the cluster saw the visitor it forwarded.
std::string VisitorAddress(const conn::Conn& visitor, const Route& route);

// Starts ServeVisitor on the visitor connection's strand.
void SpawnVisitor(std::shared_ptr<ServerContext> ctx, conn::ConnPtr visitor, Route route,
                  std::string alreadyRead);

}  // namespace holvo::server
