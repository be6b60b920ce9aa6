// Opening connections: plain TCP and TLS. (Through an HTTP(S) proxy:
// proxy.h; accepted server-side sockets: NewServerConn in logged_conn.h.)
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "conn/address.h"
#include "conn/conn.h"
#include "conn/logged_conn.h"
#include "conn/tls.h"
#include "util/error.h"

namespace holvo::conn {

// Dials host:port on the calling coroutine's executor (use a strand per
// proxied connection). With tls, the TLS handshake happens on the first
// read or write. A timeout above zero bounds the lookup and the connect
// together; past it the error is "dial tcp <addr>: i/o timeout".
boost::asio::awaitable<util::Result<LoggedConnPtr>> Dial(std::string addr, std::string type,
                                                         const TlsConfig* tls,
                                                         std::chrono::milliseconds timeout = {});

}  // namespace holvo::conn
