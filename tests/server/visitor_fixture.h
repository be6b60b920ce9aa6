// Playing a visitor against a test server's fronts.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "server/server_fixture.h"

namespace holvo::server::testing {

// Takes its strings by value, since a spawned coroutine can outlive the caller's temporaries. A
// failed dial yields an empty string.
inline asio::awaitable<std::string> visit(std::string addr, std::string request) {
  auto visitor = co_await conn::Dial(addr, "visitor", nullptr);
  EXPECT_FALSE(visitor.err) << visitor.err.Message();
  if (visitor.err) co_return "";
  co_return co_await Converse(*visitor.value, request);
}

// Lines in extraHeaders must bring their own CRLF; the last CRLF here ends the head.
inline std::string get(const std::string& host, const std::string& extraHeaders = "") {
  return "GET /path?q=1 HTTP/1.1\r\nHost: " + host + "\r\n" + extraHeaders + "\r\n";
}

}  // namespace holvo::server::testing
