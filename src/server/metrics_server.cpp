/*
 * Answers scrapes over plain HTTP on a listener of its own. Listen resolves and binds the address,
 * so those errors reach the caller before anything is served; Serve then stores the render
 * callback and starts the accept loop, which spawns a session per admitted connection. A session
 * reads a request, has answer build the response, and repeats while the connection is kept alive.
 * Stop closes the acceptor, which ends the accept loop but not the sessions already running.
 */
#include "server/metrics_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>

#include "conn/listen.h"
#include "log/logger.h"
#include "metrics/exposition.h"
#include "util/format.h"

namespace holvo::server {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// A scraper's request is a line and a few headers.
constexpr std::uint32_t kMaxScrapeHead = 8 * 1024;
constexpr std::uint64_t kMaxScrapeBody = 1024;

http::response<http::string_body> answer(const http::request<http::empty_body>& req,
                                         const MetricsServer::Render& render) {
  http::response<http::string_body> res;
  res.version(req.version());
  res.keep_alive(req.keep_alive());
  auto plain = [&res](http::status status, std::string text) {
    res.result(status);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(text);
  };
  std::string_view target = req.target();
  // Without a query find gives npos, which min cuts to the full length: "/metrics" and
  // "/metrics?x=1" both yield "/metrics".
  std::string_view path = target.substr(0, std::min(target.find('?'), target.size()));
  if (path != "/metrics") {
    plain(http::status::not_found, "404 page not found: metrics are at /metrics\n");
  } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
    plain(http::status::method_not_allowed, "405 method not allowed\n");
    // HTTP requires a 405 to name the methods that are allowed.
    res.set(http::field::allow, "GET, HEAD");
  } else {
    res.result(http::status::ok);
    res.set(http::field::content_type, metrics::kExpositionContentType);
    res.body() = render();
  }
  // Derives Content-Length from the body, so it must run after the body is set and before a HEAD
  // answer drops it.
  res.prepare_payload();
  if (req.method() == http::verb::head) res.body().clear();  // the length stays that of the text
  return res;
}

}  // namespace

util::Result<tcp::endpoint> ResolveMetricsAddress(std::string_view addr) {
  bool barePort =
      !addr.empty() && std::all_of(addr.begin(), addr.end(), [](char c) { return c >= '0' && c <= '9'; });
  std::string full = barePort ? "127.0.0.1:" + std::string(addr) : std::string(addr);
  util::Result<tcp::endpoint> endpoint = conn::ResolveListenAddress(full);
  if (endpoint.err) return {{}, util::Errorf("metrics %s", endpoint.err.Message())};
  return endpoint;
}

MetricsServer::MetricsServer(Private, tcp::acceptor acceptor, std::chrono::milliseconds requestTimeout)
    : acceptor_(std::move(acceptor)), requestTimeout_(requestTimeout) {
  boost::system::error_code ignored;
  // Read back from the bound socket, so that a request for port 0 shows the port the system
  // picked.
  endpoint_ = acceptor_.local_endpoint(ignored);
}

util::Result<std::shared_ptr<MetricsServer>> MetricsServer::Listen(asio::any_io_executor executor,
                                                                   std::string_view addr,
                                                                   std::chrono::milliseconds requestTimeout) {
  util::Result<tcp::endpoint> endpoint = ResolveMetricsAddress(addr);
  if (endpoint.err) return {nullptr, std::move(endpoint.err)};
  util::Result<tcp::acceptor> acceptor = conn::Listen(asio::make_strand(executor), endpoint.value);
  if (acceptor.err) return {nullptr, util::Errorf("metrics: %s", acceptor.err.Message())};
  return {std::make_shared<MetricsServer>(Private{}, std::move(acceptor.value), requestTimeout), {}};
}

// Call it once: render_ is set before the loop starts because sessions read it without a lock.
// They run on separate strands, so render must bear concurrent calls when the executor has several
// threads.
void MetricsServer::Serve(Render render) {
  render_ = std::move(render);
  asio::co_spawn(acceptor_.get_executor(), acceptLoop(), [](std::exception_ptr crash) {
    if (crash) log::Error("The metrics listener crashed");
  });
}

void MetricsServer::Stop() {
  // Closing runs on the acceptor's strand, where the accept loop also runs, so Stop may be called
  // from another thread; self keeps the server alive until then.
  asio::dispatch(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
  });
}

asio::awaitable<void> MetricsServer::acceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(acceptor_.get_executor()),
                                                        asio::as_tuple(asio::use_awaitable));
    // Closing the acceptor ends a pending accept with an error; this check tells that end apart
    // from a single failed accept.
    if (!acceptor_.is_open()) co_return;
    if (ec) continue;
    // A scraper needs one connection; more than a few are somebody else's.
    if (sessions_.load() >= kMaxMetricsConnections) continue;  // the socket closes here
    // Counted before the session starts, so the next accept already sees it; the completion
    // handler takes it back, also after a crash.
    ++sessions_;
    // Arguments of one call are evaluated in no fixed order, so the executor is taken before the
    // socket is moved.
    auto executor = socket.get_executor();
    // The session uses render_ and requestTimeout_ through this; the self held by its completion
    // handler keeps them alive.
    asio::co_spawn(executor, session(std::move(socket)), [self](std::exception_ptr crash) {
      --self->sessions_;
      if (crash) log::Error("A metrics connection crashed");
    });
  }
}

asio::awaitable<void> MetricsServer::session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Can grow to 8192 + 1024 = 9216 bytes. It outlives each request because a read may already take
  // in bytes of the next one.
  beast::flat_buffer buffer(kMaxScrapeHead + kMaxScrapeBody);
  for (;;) {
    // A parser handles a single message, so each request gets a new one.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxScrapeHead);
    parser.body_limit(kMaxScrapeBody);
    // Also bounds the wait for the next request, so an idle kept-alive connection ends after
    // requestTimeout_. The write sets its own deadline, or it would get only what the read left
    // over.
    stream.expires_after(requestTimeout_);
    auto [readError, read] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)read;
    if (readError) break;  // the scraper left, took too long or sent what no scraper sends
    http::response<http::string_body> res = answer(parser.get(), render_);
    bool keepAlive = res.keep_alive();
    stream.expires_after(requestTimeout_);
    auto [writeError, written] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (writeError || !keepAlive) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace holvo::server
