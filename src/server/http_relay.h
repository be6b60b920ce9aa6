// RelayHttp: an http or https visitor joined with the proxy connection
// that serves it, once StartProxy is written. Unlike a plain join it
// knows three things about the exchange:
// - every request from the visitor passes its tunnel's RequestGate; one
//   that fails is answered by holvod (after what the client sent so far)
//   and the connection closes;
// - a proxy connection that ends before it answered at all (its client
//   closed it, or stopped and was given up on) gets the visitor the 502
//   page instead of a bare close;
// - a leg that fails (a reset, a TLS stream cut without its close alert)
//   aborts the other, so that a cut response never looks complete.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "conn/conn.h"
#include "server/context.h"
#include "server/registry.h"
#include "server/request_gate.h"

namespace holvo::server {

// Runs on the executor that both connections share; returns when both
// legs have ended, and closes both.
boost::asio::awaitable<void> RelayHttp(std::shared_ptr<ServerContext> ctx, conn::ConnPtr visitor,
                                       conn::ConnPtr proxy, Route route, std::shared_ptr<RequestGate> gate);

}  // namespace holvo::server
