// Forwarding a visitor whose tunnel another node of the cluster owns: the
// visitor's bytes go over a link to the owner, which serves the visitor
// as one of its own (its gate, its basic auth, its client's proxy
// connections). This node only relays.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "conn/conn.h"
#include "server/context.h"
#include "server/node_header.h"

namespace holvo::server {

// Runs on the visitor's strand; the relay runs on the link's loop, which
// the visitor moves to. A visitor for whom no stream could be opened gets
// the 502 page (http, https) or is closed (tcp).
boost::asio::awaitable<void> ForwardVisitor(std::shared_ptr<ServerContext> ctx, conn::ConnPtr visitor,
                                            std::string ownerAddr, ForwardedVisitor header);

}  // namespace holvo::server
