// The owner's side of a link from another node of the cluster: the link's
// version (which ends its TLS handshake) within the handshake bound, then
// a stream per forwarded visitor, each served as if its visitor had come
// here. A link the other node has said nothing on within the idle bound
// is closed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "conn/conn.h"
#include "server/context.h"

namespace holvo::server {

// Runs on the link's strand. link: accepted with the cluster's mutual TLS.
boost::asio::awaitable<void> ServeNodeLink(std::shared_ptr<ServerContext> ctx, conn::ConnPtr link);

}  // namespace holvo::server
