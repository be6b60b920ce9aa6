// Dialing through an HTTP or HTTPS proxy with CONNECT.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "conn/logged_conn.h"
#include "conn/tls.h"
#include "util/error.h"

namespace holvo::conn {

// Dials addr through the proxy at proxyUrl (http or https) with CONNECT,
// then starts TLS with tls end to end. User information in the URL becomes
// Basic proxy credentials. A timeout above zero bounds everything up to
// the proxy's answer.
boost::asio::awaitable<util::Result<LoggedConnPtr>> DialHttpProxy(std::string proxyUrl, std::string addr,
                                                                  std::string type, const TlsConfig& tls,
                                                                  std::chrono::milliseconds timeout = {});

}  // namespace holvo::conn
