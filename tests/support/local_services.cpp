/*
 * Provides the local ends a tunnel can lead to: a byte echo, a small HTTP server and an address
 * where nothing listens. Both servers open their listener while they are constructed and then run
 * acceptEach, which serves every connection in a coroutine of its own. Those coroutines share the
 * Impl, which therefore lives as long as any of them. LocalHttp also queues each request for
 * NextRequest and signals its arrival.
 */
#include "support/local_services.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "conn/signal.h"

namespace holvo::test {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Already listening when it returns, on a port the system picked, so clients can connect before
// the first accept.
tcp::acceptor listenLoopback(asio::any_io_executor ex) {
  tcp::acceptor acceptor(ex);
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(at.protocol());
  acceptor.bind(at);
  acceptor.listen();
  return acceptor;
}

std::string addrOf(const tcp::acceptor& acceptor) {
  return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
}

// Accepts forever, each connection on a strand of its own.
template <class Impl, class Serve>
asio::awaitable<void> acceptEach(std::shared_ptr<Impl> impl, Serve serve) {
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(asio::make_strand(impl->executor), kUseTuple);
    if (ec) co_return;
    // Taken before the call below: its arguments are evaluated in no fixed order, and the socket
    // may be moved from by then.
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serve(impl, std::move(socket)), asio::detached);
  }
}

}  // namespace

struct LocalEcho::Impl {
  explicit Impl(asio::any_io_executor ex) : executor(ex), acceptor(listenLoopback(ex)) {}
  asio::any_io_executor executor;
  tcp::acceptor acceptor;

  // Ends at the client's end of input or at a failure; the socket closes as the coroutine's
  // parameter is destroyed.
  static asio::awaitable<void> echo(std::shared_ptr<Impl>, tcp::socket socket) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kUseTuple);
      if (ec) break;
      auto [wec, written] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), kUseTuple);
      if (wec) break;
    }
  }
};

std::shared_ptr<LocalEcho> LocalEcho::Start(asio::any_io_executor ex) {
  auto echo = std::make_shared<LocalEcho>();
  echo->impl_ = std::make_shared<Impl>(ex);
  asio::co_spawn(ex, acceptEach(echo->impl_, &Impl::echo), asio::detached);
  return echo;
}

std::string LocalEcho::Addr() const { return addrOf(impl_->acceptor); }

struct LocalHttp::Impl {
  Impl(asio::any_io_executor ex, LocalHttpOptions o)
      : executor(ex), acceptor(listenLoopback(ex)), options(std::move(o)), arrived(ex) {}
  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  LocalHttpOptions options;
  conn::Signal arrived;
  std::mutex mu;
  std::deque<std::string> requests;

  // Serves requests one after another. Bytes read past the end of one stay in `in` and begin the
  // next, so pipelined requests work.
  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, tcp::socket socket) {
    std::string in;
    std::vector<char> buffer(16 * 1024);
    bool first = true;
    for (;;) {
      // One request: the head, then as many body bytes as it announces.
      std::size_t headEnd;
      while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kUseTuple);
        if (ec) co_return;
        // Called once per connection, not per request, and before the head is complete.
        if (first && self->options.onFirstByte) self->options.onFirstByte();
        first = false;
        in.append(buffer.data(), n);
      }
      std::size_t length = 0;
      std::string head = in.substr(0, headEnd + 4);
      // Found by this exact spelling, whose 16 characters are skipped to reach the number; without
      // it the body counts as empty.
      if (auto at = head.find("Content-Length: "); at != std::string::npos) {
        length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
      }
      // With a head of 60 bytes, blank line included, and a length of 5, it reads until 65 bytes
      // are there.
      while (in.size() < headEnd + 4 + length) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kUseTuple);
        if (ec) co_return;
        in.append(buffer.data(), n);
      }
      std::string request = in.substr(0, headEnd + 4 + length);
      in.erase(0, request.size());
      {
        std::lock_guard lock(self->mu);
        // Recorded before the response is written, so a client that has its answer can count on
        // NextRequest finding the request.
        self->requests.push_back(request);
      }
      self->arrived.Notify();

      // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is the first 3 characters
      // and the target the 2 from position 4.
      std::size_t space = request.find(' ');
      std::size_t space2 = request.find(' ', space + 1);
      std::string response = ResponseFor(request.substr(0, space), request.substr(space + 1, space2 - space - 1),
                                         self->options.keepOpen);
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(response), kUseTuple);
      if (ec || !self->options.keepOpen) co_return;
    }
  }
};

// GET and "/a" give the 12-byte body "hello GET /a". An open connection needs no header of its
// own, as HTTP/1.1 keeps it open by default.
std::string LocalHttp::ResponseFor(const std::string& method, const std::string& target, bool keepOpen) {
  std::string body = "hello " + method + " " + target;
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         (keepOpen ? "\r\n" : "\r\nConnection: close\r\n") + "\r\n" + body;
}

std::shared_ptr<LocalHttp> LocalHttp::Start(asio::any_io_executor ex, LocalHttpOptions options) {
  auto http = std::make_shared<LocalHttp>();
  http->impl_ = std::make_shared<Impl>(ex, std::move(options));
  asio::co_spawn(ex, acceptEach(http->impl_, &Impl::serve), asio::detached);
  return http;
}

std::string LocalHttp::Addr() const { return addrOf(impl_->acceptor); }

// Hands out each request once, oldest first, and returns at once if one is queued.
asio::awaitable<std::string> LocalHttp::NextRequest() {
  for (;;) {
    {
      std::lock_guard lock(impl_->mu);
      if (!impl_->requests.empty()) {
        std::string request = std::move(impl_->requests.front());
        impl_->requests.pop_front();
        co_return request;
      }
    }
    co_await impl_->arrived.Wait();
  }
}

// The port was free a moment ago and has no listener now, so connecting is refused unless another
// process takes it meanwhile.
std::string DeadAddr() {
  asio::io_context io;
  auto acceptor = listenLoopback(io.get_executor());
  return addrOf(acceptor);  // closed when this returns
}

}  // namespace holvo::test
