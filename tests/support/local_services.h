// Stand-ins for a user's local services, on 127.0.0.1:0 without TLS: a TCP
// echo server, a small HTTP server, and the address of a port where
// nothing listens.
//
//   auto echo = test::LocalEcho::Start(ex);
//   auto web = test::LocalHttp::Start(ex);
//   tunnel.Protocols["http"] = web->Addr();
//   std::string request = co_await web->NextRequest();
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace holvo::test {

// Echoes every byte on every connection until the peer closes.
class LocalEcho {
 public:
  static std::shared_ptr<LocalEcho> Start(boost::asio::any_io_executor ex);
  std::string Addr() const;
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

struct LocalHttpOptions {
  // After its answer the server keeps the connection open and idle until
  // the client closes it (an idle keep-alive connection); otherwise it
  // answers with "Connection: close" and closes.
  bool keepOpen = false;
  // Called when the first byte of a connection arrives (for benchmarks).
  std::function<void()> onFirstByte;
};

// Answers each request (head and Content-Length body) with 200 and the
// body "hello <method> <target>", and records the request as received.
class LocalHttp {
 public:
  static std::shared_ptr<LocalHttp> Start(boost::asio::any_io_executor ex, LocalHttpOptions options = {});
  std::string Addr() const;
  // Requests in arrival order, byte for byte; one consumer.
  boost::asio::awaitable<std::string> NextRequest();
  // The answer that the server sends for a request line's method and target.
  static std::string ResponseFor(const std::string& method, const std::string& target, bool keepOpen = false);
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// "127.0.0.1:<port>" of a port that was free a moment ago and has no
// listener: dialling it is refused.
std::string DeadAddr();

}  // namespace holvo::test
