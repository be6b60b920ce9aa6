// One request on its way through the inspector's server: what a route
// handler reads and fills in.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <string>

namespace holvo::client::views::web {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct Exchange {
  Request request;
  // Sent when the handler returns, unless it took the connection over. A
  // body without a Content-Type gets one by sniffing.
  Response response{http::status::ok, 11};
  // The connection, for a handler that upgrades it: it moves the stream out
  // and sets hijacked, and the server then leaves the connection alone.
  boost::beast::tcp_stream* stream = nullptr;
  bool hijacked = false;
};

using Handler = std::function<boost::asio::awaitable<void>(Exchange&)>;

// Fills the response with a status and a plain-text body, as error pages are.
void PlainText(Response& res, http::status status, std::string body);

}  // namespace holvo::client::views::web
