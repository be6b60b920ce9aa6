// Allocating tunnels: the answer to one ReqTunnel, a NewTunnel per
// protocol it names ("http+https" gives two), each with the request's
// ReqId and either its URL or an error.
#pragma once

#include <memory>
#include <vector>

#include "msg/msg.h"
#include "server/context.h"
#include "server/registry.h"

namespace holvo::server {

// A Hostname is used as it is, a Subdomain under the server's domain, and
// without either a random subdomain is picked (the same one again for a
// client that returns within the grace). A tcp tunnel gets its
// RemotePort, or a free port when it asks for 0.
// Identifies a request across reconnections: a returning client asks for
// its tunnels again with fresh request ids but otherwise the same fields.
std::string RequestKey(const msg::ReqTunnel& req);

std::vector<msg::NewTunnel> OpenTunnels(const std::shared_ptr<ServerContext>& ctx,
                                        const std::shared_ptr<Client>& client, const msg::ReqTunnel& req);

}  // namespace holvo::server
