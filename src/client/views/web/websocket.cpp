#include "client/views/web/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "util/base64.h"
#include "util/text.h"

namespace holvo::client::views::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Whether a comma-separated header value lists the token (any case).
bool listsToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    auto item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (util::EqualFold(item, token)) return true;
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

std::string CheckHandshake(const Request& req, const std::vector<Origin>& served) {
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
  auto key = util::Base64Decode(req[http::field::sec_websocket_key]);
  if (key.err || key.value.size() != 16) {
    return "'Sec-WebSocket-Key' header is not the Base64 form of 16 bytes";
  }
  // A browser sends the Origin of every WebSocket page; its absence means
  // a program that is not a page of any site.
  auto origin = req.find(http::field::origin);
  if (origin != req.end() && !IsSameOrigin(origin->value(), "", served)) return "request origin not allowed";
  return "";
}

namespace {

using Ws = websocket::stream<beast::tcp_stream>;
using Hub = util::Broadcast<FeedMessage>;

void closeSocket(Ws& ws) {
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

// Keeps a read pending until the page leaves: while one is, Beast answers
// pings, and a close frame with a close frame. What the page sends is
// dropped. Leaving the hub releases the writer, which waits there.
asio::awaitable<void> readUntilGone(std::shared_ptr<Ws> ws, std::shared_ptr<Hub> hub, Hub::Listener queue) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buffer, kAwait);
    if (ec) break;
    buffer.consume(buffer.size());
  }
  hub->Leave(queue);
}

// Writes the hub's messages until a send fails or outlasts the bound, or
// the reader has left the hub; then closes the connection, which ends the
// reader.
asio::awaitable<void> writeUntilGone(std::shared_ptr<Ws> ws, std::shared_ptr<Hub> hub, Hub::Listener queue,
                                     std::chrono::milliseconds sendTimeout) {
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  for (;;) {
    auto [rec, message] = co_await queue->async_receive(kAwait);
    if (rec) break;
    // The deadline closes the connection when it passes, which fails the
    // send; the connection is given up either way. It runs on this
    // connection's strand and holds the stream weakly: it may fire after
    // the stream is gone.
    deadline.expires_after(sendTimeout);
    deadline.async_wait([weak = std::weak_ptr<Ws>(ws)](beast::error_code ec) {
      if (auto ws = weak.lock(); ws && !ec) closeSocket(*ws);
    });
    auto [ec, written] = co_await ws->async_write(asio::buffer(*message), kAwait);
    deadline.cancel();
    if (ec) break;
  }
  co_await hub->UnReg(queue);
  closeSocket(*ws);
}

}  // namespace

asio::awaitable<void> ServeWebSocket(Exchange& ex, std::shared_ptr<Hub> hub, const std::vector<Origin>& served,
                                     WebSocketTimeouts timeouts, log::Logger& logger) {
  std::string refused = CheckHandshake(ex.request, served);
  if (!refused.empty()) {
    PlainText(ex.response, http::status::bad_request, "Failed websocket upgrade\n");
    logger.Warn("Failed websocket upgrade: %v", refused);
    co_return;
  }

  ex.hijacked = true;
  auto ws = std::make_shared<Ws>(std::move(*ex.stream));
  // The stream's own timeouts would cut the pending read; the WebSocket's
  // bound the handshakes (the opening one and the closing one) and a page
  // that stays silent even to pings.
  beast::get_lowest_layer(*ws).expires_never();
  websocket::stream_base::timeout bounds{timeouts.send, timeouts.idle, true};
  ws->set_option(bounds);
  ws->read_message_max(kWebSocketMaxIncoming);
  ws->auto_fragment(false);
  ws->write_buffer_bytes(1024);
  ws->text(true);
  // Registered before the page hears that it is connected, so it gets every
  // message published after that. The hub may wait on the queue meanwhile;
  // the handshake's bound limits that too.
  auto queue = co_await hub->Reg();
  auto [ec] = co_await ws->async_accept(ex.request, kAwait);
  if (ec) {
    co_await hub->UnReg(queue);
    closeSocket(*ws);
    co_return;
  }
  co_await (readUntilGone(ws, hub, queue) && writeUntilGone(ws, hub, queue, timeouts.send));
}

}  // namespace holvo::client::views::web
