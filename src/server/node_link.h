// The owner's side of a link from another node of the cluster: the link's
// version (which ends its TLS handshake) within the handshake bound, then
// one forwarded visitor's header within the idle bound, and that visitor
// served as if it had come here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "conn/conn.h"
#include "server/context.h"

namespace holvo::server {

// Runs on the link's strand. link: accepted with the cluster's mutual TLS.
boost::asio::awaitable<void> ServeNodeLink(std::shared_ptr<ServerContext> ctx, conn::ConnPtr link);

}  // namespace holvo::server
