/*
 * Serves the inspector's HTTP connections as coroutines. Listen must succeed before Serve does
 * anything; Serve then accepts in a loop and spawns a session on each connection's strand. A
 * session reads a request, awaits the handler, lets FinishResponse complete the answer, writes it,
 * and goes round again while both sides keep the connection alive. A handler that marks the
 * exchange hijacked ends the session without a reply. Each session holds its own copies of the
 * handler and the time bound, not a reference to the Server.
 */
#include "client/views/web/server.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <exception>

#include "client/views/web/security.h"
#include "client/views/web/sniff.h"
#include "conn/address.h"
#include "conn/listen.h"
#include "log/logger.h"
#include "util/format.h"

namespace holvo::client::views::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

// Operations awaited with this hand back their error code in a tuple instead of throwing, so the
// loops below can branch on it.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

bool isHead(const Request& req) { return req.method() == http::verb::head; }

asio::awaitable<void> session(tcp::socket socket, Handler handler, std::chrono::milliseconds idleTimeout) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    // A parser takes one message only, so each request gets a new one. The buffer lives outside
    // the loop because a read may already have taken in bytes of the next request.
    http::request_parser<http::string_body> parser;
    // The whole request must come within the bound: an idle connection, or
    // one that sends a byte at a time, is closed when it passes.
    stream.expires_after(idleTimeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAwait);
    if (ec) {
      // These four mean that the peer has gone or was too slow, so nothing is sent; another error,
      // such as a malformed request, is answered with a 400.
      if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
          ec != beast::error::timeout) {
        Response bad{http::status::bad_request, 11};
        PlainText(bad, http::status::bad_request, "400 Bad Request");
        ForbidFraming(bad);
        bad.keep_alive(false);
        bad.prepare_payload();
        stream.expires_after(idleTimeout);
        co_await http::async_write(stream, bad, kAwait);
      }
      break;
    }
    // A handler's own waits have their own bounds (and a WebSocket takes
    // the stream over).
    stream.expires_never();
    Exchange ex{parser.release()};
    ex.stream = &stream;
    std::exception_ptr crash;
    try {
      co_await handler(ex);
    } catch (...) {
      crash = std::current_exception();
    }
    if (crash) {
      // Handlers catch their own crashes; this one escaped, and it ends only
      // this request.
      log::Error("Inspector request for %s crashed", std::string(ex.request.target()));
      ex.response = Response{http::status::internal_server_error, 11};
      PlainText(ex.response, http::status::internal_server_error, "500 Internal Server Error\n");
      ex.response.keep_alive(false);
    }
    // Tested before any write: the stream is no longer this session's, so even a crash after the
    // takeover sends no 500.
    if (ex.hijacked) co_return;

    FinishResponse(ex.request, ex.response);
    bool keepAlive = ex.response.keep_alive();
    std::size_t written = 0;
    stream.expires_after(idleTimeout);
    // A HEAD answer sends the header alone, yet its Content-Length still gives the size of the
    // body left out.
    if (isHead(ex.request)) {
      http::response_serializer<http::string_body> sr(ex.response);
      std::tie(ec, written) = co_await http::async_write_header(stream, sr, kAwait);
    } else {
      std::tie(ec, written) = co_await http::async_write(stream, ex.response, kAwait);
    }
    if (ec || !keepAlive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

void FinishResponse(const Request& req, Response& res) {
  // The version is set first because the keep_alive calls below read the Connection header by it:
  // an HTTP/1.0 answer without a keep-alive token counts as closing.
  res.version(req.version() == 10 ? 10 : 11);
  if (res.find(http::field::content_type) == res.end() && !res.body().empty()) {
    res.set(http::field::content_type, DetectContentType(res.body()));
  }
  ForbidFraming(res);
  res.keep_alive(req.keep_alive() && res.keep_alive());
  res.prepare_payload();
}

Server::Server(Handler handler, std::chrono::milliseconds idleTimeout)
    : handler_(std::move(handler)), idleTimeout_(idleTimeout) {}

asio::awaitable<util::Error> Server::Listen(const std::string& addr) {
  auto executor = co_await asio::this_coro::executor;
  std::string host, port;
  if (util::Error err = conn::SplitHostPort(addr, host, port)) co_return util::Errorf("listen tcp: %s", err);

  std::vector<tcp::endpoint> endpoints;
  if (host.empty()) {
    std::optional<std::uint16_t> number = conn::ParsePort(port);
    if (!number) co_return util::Errorf("listen tcp %s: invalid port", addr);
    endpoints.emplace_back(asio::ip::address_v6::any(), *number);
  } else {
    // Looked up without blocking the loop: it serves the other views.
    tcp::resolver resolver(executor);
    auto [ec, results] = co_await resolver.async_resolve(host, port, kAwait);
    if (ec) co_return util::Errorf("listen tcp %s: %s", addr, ec.message());
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  // Returned as it is only when the lookup gave no endpoint; otherwise the last failure to bind
  // replaces it.
  util::Error last = util::Errorf("listen tcp %s: no address", addr);
  for (const auto& ep : endpoints) {
    auto bound = conn::Listen(executor, ep);
    if (!bound.err) {
      // The first endpoint that opens wins and the rest are not tried, so a name with two
      // addresses is served on one.
      acceptor_ = std::make_unique<tcp::acceptor>(std::move(bound.value));
      co_return util::Error();
    }
    last = std::move(bound.err);
  }
  co_return last;
}

tcp::endpoint Server::LocalEndpoint() const {
  beast::error_code ec;
  return acceptor_ ? acceptor_->local_endpoint(ec) : tcp::endpoint();
}

asio::awaitable<void> Server::Serve() {
  if (!acceptor_) co_return;
  asio::steady_timer pause(acceptor_->get_executor());
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    // Each connection gets a strand of its own, so its reads and writes
    // never run on two threads at once.
    auto strand = asio::make_strand(acceptor_->get_executor());
    auto [ec, socket] = co_await acceptor_->async_accept(strand, kAwait);
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      // Out of descriptors, or a connection that failed before it was
      // accepted: try again a little later, not in a tight loop.
      backoff = std::clamp(backoff * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
      // On the first failure 0 doubled is still 0 and is raised to 5 ms; then come 10, 20 and so
      // on up to 640, and 1000 from the ninth failure in a row. A successful accept starts the
      // count afresh.
      pause.expires_after(backoff);
      co_await pause.async_wait(kAwait);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    asio::co_spawn(strand, session(std::move(socket), handler_, idleTimeout_), [](std::exception_ptr e) {
      if (e) log::Error("Inspector connection ended by an unexpected failure");
    });
  }
}

}  // namespace holvo::client::views::web
