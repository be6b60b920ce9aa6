// A multiplexed connection on the tunnel port: after its RegMux, holvod
// opens a CONNECT stream on it for each of the client's visitors, until
// the connection or the client's session ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "conn/conn.h"
#include "msg/msg.h"
#include "server/context.h"

namespace holvo::server {

boost::asio::awaitable<void> ServeMuxConnection(std::shared_ptr<ServerContext> ctx, conn::ConnPtr c,
                                                msg::RegMux reg);

}  // namespace holvo::server
