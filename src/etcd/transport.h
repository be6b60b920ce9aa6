// One HTTP exchange with one etcd member: a POST of a JSON body on a fresh
// connection, bounded in time and in the size of the answer. The watch
// keeps its connection and reads the answer as it streams.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "etcd/client.h"
#include "util/error.h"

namespace holvo::etcd {

// Why an exchange failed: the member could not be used (try another) or
// it answered with an error of the store (the same anywhere).
enum class Failure { None, Member, Store };

struct Reply {
  std::string body;  // the JSON answer
  util::Error err;
  Failure failure = Failure::None;
};

// Idle connections kept between calls (each keep-alive would otherwise
// cost a connection, and its closed socket lingers in TIME_WAIT). One idle
// for longer than kIdleReuse is closed instead: the member may have let it go.
inline constexpr std::size_t kMaxIdleConnections = 8;
inline constexpr std::chrono::seconds kIdleReuse{30};

class ConnectionPool {
 public:
  std::optional<boost::beast::tcp_stream> Take(const std::string& endpoint);
  void Give(const std::string& endpoint, boost::beast::tcp_stream stream);

 private:
  struct Idle {
    std::string endpoint;
    boost::beast::tcp_stream stream;
    std::chrono::steady_clock::time_point since;
  };
  std::list<Idle> idle_;  // oldest first (streams cannot be moved by assignment)
};

// A POST whose answer is read whole (up to options.maxResponseBytes), on
// a connection from the pool or a new one; the connection goes back to the
// pool when the member keeps it open.
boost::asio::awaitable<Reply> PostOnce(const std::string& endpoint, std::string_view path, std::string body,
                                       const Options& options, ConnectionPool& pool);

// A POST whose answer streams: after the head, the body is read piece by
// piece by the caller.
struct Stream {
  explicit Stream(boost::beast::tcp_stream s) : socket(std::move(s)) {}
  boost::beast::tcp_stream socket;
  boost::beast::flat_buffer buffer;
  boost::beast::http::response_parser<boost::beast::http::buffer_body> parser;
};
boost::asio::awaitable<util::Result<std::unique_ptr<Stream>>> OpenStream(const std::string& endpoint,
                                                                         std::string_view path,
                                                                         std::string body,
                                                                         const Options& options);

// Reads what has come of a streaming body, at most max bytes, appended to
// out; an error at its end or past the silence bound.
boost::asio::awaitable<util::Error> ReadSome(Stream& stream, std::string& out, std::size_t max,
                                             std::chrono::milliseconds silence);

}  // namespace holvo::etcd
