#include "client/views/web/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "client/views/web/base64.h"

namespace holvo::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whether a comma-separated header value lists the token (any case).
bool listsToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    auto item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equalFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool headerListsToken(const Request& req, http::field field, std::string_view token) {
  for (auto it = req.find(field); it != req.end() && it->name() == field; ++it) {
    if (listsToken(it->value(), token)) return true;
  }
  return false;
}

}  // namespace

std::string CheckHandshake(const Request& req) {
  if (req.method() != http::verb::get) return "request method is not GET";
  if (!headerListsToken(req, http::field::connection, "upgrade")) {
    return "'upgrade' token not found in 'Connection' header";
  }
  if (!headerListsToken(req, http::field::upgrade, "websocket")) {
    return "'websocket' token not found in 'Upgrade' header";
  }
  if (!headerListsToken(req, http::field::sec_websocket_version, "13")) {
    return "version 13 not found in 'Sec-Websocket-Version' header";
  }
  auto key = Base64Decode(req[http::field::sec_websocket_key]);
  if (key.err || key.value.size() != 16) {
    return "'Sec-WebSocket-Key' header is not the Base64 form of 16 bytes";
  }
  auto origin = req.find(http::field::origin);
  if (origin != req.end()) {
    auto u = boost::urls::parse_uri(origin->value());
    if (!u || !equalFold(u->encoded_host_and_port(), req[http::field::host])) {
      return "request origin not allowed";
    }
  }
  return "";
}

asio::awaitable<void> ServeWebSocket(Exchange& ex, std::shared_ptr<util::Broadcast<FeedMessage>> hub,
                                     std::chrono::milliseconds sendTimeout, log::Logger& logger) {
  std::string refused = CheckHandshake(ex.request);
  if (!refused.empty()) {
    PlainText(ex.response, http::status::bad_request, "Failed websocket upgrade\n");
    logger.Warn("Failed websocket upgrade: %v", refused);
    co_return;
  }

  ex.hijacked = true;
  websocket::stream<beast::tcp_stream> ws(std::move(*ex.stream));
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(
      websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  ws.auto_fragment(false);
  ws.write_buffer_bytes(1024);
  ws.text(true);
  // Registered before the page hears that it is connected, so it gets every
  // message published after that. The hub may wait on the queue meanwhile;
  // the deadline bounds that too.
  auto queue = co_await hub->Reg();
  beast::get_lowest_layer(ws).expires_after(sendTimeout);
  beast::error_code ec;
  std::tie(ec) = co_await ws.async_accept(ex.request, kAwait);
  while (!ec) {
    auto [rec, message] = co_await queue->async_receive(kAwait);
    if (rec) break;
    // The deadline closes the connection when it passes, which fails the
    // send; the connection is given up either way.
    beast::get_lowest_layer(ws).expires_after(sendTimeout);
    std::size_t written = 0;
    std::tie(ec, written) = co_await ws.async_write(asio::buffer(*message), kAwait);
  }
  co_await hub->UnReg(queue);
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

}  // namespace holvo::web
