// The http and https fronts: visitors' connections, routed by the Host
// header of their first request to the tunnel of <subdomain>.<domain> or
// of a registered host name. The https front terminates TLS with the
// server certificate. Tunnels that asked for basic auth get only visitors
// that present its credentials.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "conn/conn.h"
#include "server/context.h"
#include "server/node_header.h"

namespace holvo::server {

// Serves one visitor of the front for protocol ("http" or "https"): reads
// the head of its first request, answers 400, 401 or 404 itself, or hands
// the connection with what was read to its tunnel. Runs on the
// connection's strand.
boost::asio::awaitable<void> ServeHttpVisitor(std::shared_ptr<ServerContext> ctx, conn::ConnPtr visitor,
                                              std::string protocol);

// A visitor that another node of the cluster forwarded here, with the
// head of its first request; it is served as ServeHttpVisitor would,
// never forwarded again. Runs on the link's strand.
boost::asio::awaitable<void> ServeForwardedHttpVisitor(std::shared_ptr<ServerContext> ctx, conn::ConnPtr link,
                                                       ForwardedVisitor visitor);

// How much of a visitor's head is read at a time.
inline constexpr std::size_t kHeadReadChunk = 8 * 1024;

// The credentials of an Authorization header of the Basic scheme
// ("user:password"), or nullopt.
std::optional<std::string> BasicCredentials(std::string_view header);

}  // namespace holvo::server
