/*
 * Carries requests to one member over HTTP/1.1, either as a whole exchange (PostOnce) or as an
 * answer that stays open (OpenStream, then repeated ReadSome). PostOnce tries a kept connection
 * from the pool, falls back to a new one, and gives the connection back if the member keeps it
 * open. A stream's connection never enters the pool; its socket, buffer and parser stay together
 * because bytes read ahead with the head belong to the body. Failures come back as values, and
 * Reply also says whether another member is worth trying.
 */
#include "etcd/transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "util/format.h"

namespace holvo::etcd {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Makes an asynchronous call yield its error code as a value beside the result, instead of
// throwing it out of co_await.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

util::Error memberError(const std::string& endpoint, std::string_view what) {
  return util::Errorf("etcd %s: %s", endpoint, what);
}

// Resolves and connects within options.connectTimeout.
asio::awaitable<util::Result<beast::tcp_stream>> connect(const std::string& endpoint,
                                                         const Options& options) {
  auto executor = co_await asio::this_coro::executor;
  // A tcp_stream needs an executor to exist, so the result starts with an unconnected one; on an
  // error the caller must look at err and leave the value alone.
  util::Result<beast::tcp_stream> out{beast::tcp_stream(executor), {}};
  auto url = boost::urls::parse_absolute_uri(endpoint);
  if (!url) {
    out.err = memberError(endpoint, "not a URL");
    co_return out;
  }
  // host_name() is empty when the host is an IP address, and host() then gives the address. For
  // IPv6 that text has brackets, which the resolver does not take, so "[::1]" is replaced by "::1"
  // on the next line.
  std::string host(url->host_name().empty() ? url->host() : url->host_name());
  if (url->host_type() == boost::urls::host_type::ipv6) host = url->host_ipv6_address().to_string();
  std::string port(url->port());

  tcp::resolver resolver(executor);
  // The expiry of a tcp_stream covers its own operations, not a name lookup, so the lookup gets a
  // timer that cancels the resolver.
  asio::steady_timer timer(executor);
  timer.expires_after(options.connectTimeout);
  bool expired = false;
  timer.async_wait([&](boost::system::error_code ec) {
    // Cancelling the timer also runs this handler, with an error code; it then returns before it
    // touches the captured locals, which may be gone by that time.
    if (ec) return;
    expired = true;
    resolver.cancel();
  });
  auto [resolveError, found] = co_await resolver.async_resolve(host, port, kAwait);
  timer.cancel();
  // A lookup stopped by the timer reports a plain "cancelled" error, so the flag is what lets the
  // message say that it timed out.
  if (resolveError || expired) {
    out.err = memberError(endpoint, expired ? "lookup timed out" : resolveError.message());
    co_return out;
  }
  out.value.expires_after(options.connectTimeout);
  auto [connectError, ignored] = co_await out.value.async_connect(found, kAwait);
  if (connectError) {
    out.err = memberError(
        endpoint, connectError == beast::error::timeout ? "connect timed out" : connectError.message());
  }
  co_return out;
}

// Version 11 is HTTP/1.1, where a connection stays open unless a side says otherwise; the pool
// depends on that. prepare_payload sets Content-Length from the body, so it must come after the
// body is in place.
http::request<http::string_body> request(const std::string& endpoint, std::string_view path,
                                         std::string body) {
  http::request<http::string_body> req{http::verb::post, path, 11};
  auto url = boost::urls::parse_absolute_uri(endpoint);
  req.set(http::field::host, url ? std::string(url->encoded_host_and_port()) : std::string());
  req.set(http::field::content_type, "application/json");
  req.body() = std::move(body);
  req.prepare_payload();
  return req;
}

std::string describe(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "request timed out";
  if (ec == http::error::body_limit) return "answer too large";
  return ec.message();
}

}  // namespace

// Hands the connection over: it leaves the list, so two calls running at the same time cannot get
// the same one. Stale entries of all members are dropped first, which closes their sockets.
std::optional<beast::tcp_stream> ConnectionPool::Take(const std::string& endpoint) {
  auto now = std::chrono::steady_clock::now();
  idle_.remove_if([&](const Idle& i) { return now - i.since > kIdleReuse; });
  // The newest first: the oldest are the nearest to being let go.
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    if (it->endpoint != endpoint) continue;
    std::optional<beast::tcp_stream> out(std::move(it->stream));
    // A reverse iterator's base() points one element further on, so the entry that it refers to is
    // std::next(it).base(). The stream has to be moved out before this line destroys the entry.
    idle_.erase(std::next(it).base());
    return out;
  }
  return std::nullopt;
}

void ConnectionPool::Give(const std::string& endpoint, beast::tcp_stream stream) {
  // The limit is shared by all members: with 8 kept, the oldest is closed to make room, whichever
  // member it belongs to.
  if (idle_.size() >= kMaxIdleConnections) idle_.pop_front();
  idle_.push_back(Idle{endpoint, std::move(stream), std::chrono::steady_clock::now()});
}

namespace {

struct Exchange {
  boost::system::error_code ec;
  bool answered = false;  // some of an answer came
  http::response<http::string_body> response;
};

// Writes the request and reads the whole answer on a connected stream. The response is filled in
// just when ec is clear.
asio::awaitable<Exchange> exchange(beast::tcp_stream& stream, const http::request<http::string_body>& req,
                                   const Options& options) {
  Exchange out;
  // One deadline for the write and the read together; it is not renewed between them.
  stream.expires_after(options.requestTimeout);
  std::tie(out.ec, std::ignore) = co_await http::async_write(stream, req, kAwait);
  if (out.ec) co_return out;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Must be set before reading. A body over the limit ends the read with body_limit, which
  // describe() reports as "answer too large".
  parser.body_limit(options.maxResponseBytes);
  parser.header_limit(64 * 1024);
  std::tie(out.ec, std::ignore) = co_await http::async_read(stream, buffer, parser, kAwait);
  // Bytes may have arrived without the parser having consumed them, so the buffer counts too.
  // PostOnce decides by this whether a request may be sent again.
  out.answered = parser.got_some() || buffer.size() > 0;
  if (!out.ec) out.response = parser.release();
  co_return out;
}

}  // namespace

asio::awaitable<Reply> PostOnce(const std::string& endpoint, std::string_view path, std::string body,
                                const Options& options, ConnectionPool& pool) {
  Reply reply;
  auto req = request(endpoint, path, std::move(body));
  Exchange done;
  std::optional<beast::tcp_stream> stream = pool.Take(endpoint);
  if (stream) {
    done = co_await exchange(*stream, req, options);
    // A kept connection that the member had closed fails before a byte of
    // an answer: the member never saw the request, which goes again on a
    // new connection.
    if (done.ec && !done.answered && done.ec != beast::error::timeout) stream.reset();
  }
  if (!stream) {
    auto connected = co_await connect(endpoint, options);
    if (connected.err) {
      reply.err = connected.err;
      reply.failure = Failure::Member;
      co_return reply;
    }
    stream.emplace(std::move(connected.value));
    done = co_await exchange(*stream, req, options);
  }
  if (done.ec) {
    reply.err = memberError(endpoint, describe(done.ec));
    reply.failure = Failure::Member;
    co_return reply;
  }
  auto& res = done.response;
  if (res.keep_alive()) {
    // Clears the deadline left by the exchange, so that it does not carry over into the idle time.
    // The stream is moved away on the next line and must not be used afterwards.
    stream->expires_never();
    pool.Give(endpoint, std::move(*stream));
  } else {
    boost::system::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
  }
  // The body is passed on for error statuses too, so the caller can read the store's own message
  // from it.
  reply.body = std::move(res.body());
  if (res.result() != http::status::ok) {
    // The gateway answers errors of the store with a JSON body and a
    // status of its own; a member without a leader says 503.
    reply.failure = res.result() == http::status::service_unavailable ? Failure::Member : Failure::Store;
    reply.err = memberError(endpoint, util::Sprintf("status %d", static_cast<int>(res.result_int())));
  }
  co_return reply;
}

// Returns once the head of the answer has arrived with status 200; the body is left to ReadSome.
// On any error the stream is destroyed on return, which closes the connection.
asio::awaitable<util::Result<std::unique_ptr<Stream>>> OpenStream(const std::string& endpoint,
                                                                  std::string_view path, std::string body,
                                                                  const Options& options) {
  util::Result<std::unique_ptr<Stream>> out;
  auto connected = co_await connect(endpoint, options);
  if (connected.err) {
    out.err = connected.err;
    co_return out;
  }
  // On the heap because the parser cannot be moved, while the stream has to outlive this
  // coroutine.
  auto stream = std::make_unique<Stream>(std::move(connected.value));
  stream->socket.expires_after(options.requestTimeout);
  auto req = request(endpoint, path, std::move(body));
  // The gateway passes this on as gRPC metadata: a member that loses its
  // leader ends the watch instead of leaving it silent while the others
  // move on.
  req.set("Grpc-Metadata-hasleader", "true");
  auto [writeError, written] = co_await http::async_write(stream->socket, req, kAwait);
  boost::system::error_code readError = writeError;
  // The default limit counts the whole body, which would end a long watch after enough messages.
  // It has to be lifted before the head is read.
  stream->parser.body_limit(boost::none);  // each message is bounded by the reader instead
  stream->parser.header_limit(64 * 1024);
  if (!writeError) {
    std::tie(readError, std::ignore) =
        co_await http::async_read_header(stream->socket, stream->buffer, stream->parser, kAwait);
  }
  if (readError) {
    out.err = memberError(endpoint, describe(readError));
    co_return out;
  }
  if (stream->parser.get().result() != http::status::ok) {
    out.err = memberError(endpoint,
                          util::Sprintf("status %d", static_cast<int>(stream->parser.get().result_int())));
    co_return out;
  }
  out.value = std::move(stream);
  co_return out;
}

// Appends one piece, which need not end where a message ends; the caller splits messages. The
// silence bound starts anew with each call. The last piece returns without an error, and the call
// after it reports the end.
asio::awaitable<util::Error> ReadSome(Stream& stream, std::string& out, std::size_t max,
                                      std::chrono::milliseconds silence) {
  if (stream.parser.is_done()) co_return util::Error("etcd: the watch ended");
  std::size_t at = out.size();
  std::size_t room = std::min<std::size_t>(max, 64 * 1024);
  // Grows out first and then points the parser into it: resizing may move the string's storage, so
  // the pointer must be taken afterwards.
  out.resize(at + room);
  auto& body = stream.parser.get().body();
  body.data = out.data() + at;
  body.size = room;
  stream.socket.expires_after(silence);
  auto [ec, n] = co_await http::async_read_some(stream.socket, stream.buffer, stream.parser, kAwait);
  // The parser lowers body.size by what it wrote. With 100 bytes in out and room 65536, a piece of
  // 300 leaves size 65236, and out shrinks back to 400 bytes. This comes before the error check,
  // so the unused tail goes on failure too.
  out.resize(at + (room - body.size));
  // need_buffer just says that the room is full; what remains is read by the next call.
  if (ec == http::error::need_buffer) ec = {};
  if (ec)
    co_return util::Errorf("etcd: %s", ec == beast::error::timeout ? "the watch fell silent" : describe(ec));
  co_return util::Error();
}

}  // namespace holvo::etcd
