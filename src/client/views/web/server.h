// The inspector's HTTP/1.1 server: one accept loop, one task per
// connection, keep-alive, and a handler per request. Answers that name no
// Content-Type get one by sniffing their first bytes, and none may be
// framed by another site.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "client/views/web/exchange.h"
#include "util/error.h"

namespace holvo::client::views::web {

// How long a connection may take to send the next request, and the
// inspector to write an answer, before the connection is closed.
inline constexpr std::chrono::milliseconds kSessionIdleTimeout = std::chrono::seconds(30);

class Server {
 public:
  explicit Server(Handler handler, std::chrono::milliseconds idleTimeout = kSessionIdleTimeout);

  // Opens the listener on "host:port" (an empty host means every
  // interface; port 0 picks a free one).
  boost::asio::awaitable<util::Error> Listen(const std::string& addr);
  boost::asio::ip::tcp::endpoint LocalEndpoint() const;

  // Accepts connections until the listener fails; each is served in a
  // task of its own.
  boost::asio::awaitable<void> Serve();

 private:
  Handler handler_;
  std::chrono::milliseconds idleTimeout_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
};

// Gives a finished response what the server adds: a sniffed Content-Type
// for a body without one, the headers that forbid framing, the length and
// the keep-alive answer.
void FinishResponse(const Request& req, Response& res);

}  // namespace holvo::client::views::web
