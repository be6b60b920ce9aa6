// What the inspector's tests share: the fake controller and state, and blocking HTTP and WebSocket clients
// over loopback whose every wait is bounded.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/mvc/mvc.h"
#include "client/views/web/view.h"
#include "support/fake_controller.h"
#include "support/fake_state.h"
#include "support/run_async.h"
#include "util/runtime.h"

namespace holvo::client::views::web::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

// Kept in whole seconds because Connect puts count() straight into timeval's seconds field:
// written as milliseconds(10000), it would become 10000 seconds there.
inline constexpr auto kWaitLimit = std::chrono::seconds(10);

using holvo::test::FakeController;
using holvo::test::FakeState;
using holvo::test::Replay;

// Runs a coroutine on the program's event loop and waits for it.
template <class T>
T Await(asio::awaitable<T> task) {
  return holvo::test::RunOn(util::Executor(), std::move(task), kWaitLimit);
}

// A WebView on a free loopback port.
struct Inspector {
  std::shared_ptr<FakeController> ctl = std::make_shared<FakeController>();
  std::shared_ptr<WebView> view;
  unsigned short port = 0;

  explicit Inspector(WebViewOptions options = {}) {
    util::StartIoThreads(4);
    // Port 0 lets the system pick a free port, so the real number is known only once the view
    // listens.
    view = NewWebView(ctl, "127.0.0.1:0", options);
    auto listening = view->Listening();
    // wait_for comes first so that get() cannot block past the limit. get() is called again below,
    // which a shared future allows and a plain std::future does not.
    if (listening.wait_for(kWaitLimit) != std::future_status::ready || !listening.get()) {
      throw std::runtime_error("inspector did not start listening");
    }
    port = listening.get()->port();
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port); }
};

// A blocking socket whose reads and writes give up after the wait limit.
inline tcp::socket Connect(asio::io_context& io, unsigned short port, int receiveBuffer = 0) {
  tcp::socket s(io);
  s.open(tcp::v4());
  // Set before connecting, because TCP settles its window scaling in the handshake. A small buffer
  // makes a client that does not read push back on the server sooner; 0 keeps the system's
  // default.
  if (receiveBuffer > 0) s.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
  timeval tv{static_cast<time_t>(kWaitLimit.count()), 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  return s;
}

using Fields = std::map<std::string, std::string>;

inline beast::http::response<beast::http::string_body> Fetch(unsigned short port, beast::http::verb method,
                                                             const std::string& target,
                                                             const Fields& fields = {},
                                                             const std::string& body = "") {
  asio::io_context io;
  auto s = Connect(io, port);
  beast::http::request<beast::http::string_body> req{method, target, 11};
  req.set(beast::http::field::host, "127.0.0.1:" + std::to_string(port));
  // set() replaces a field of the same name, so a test that passes its own Host overrides the one
  // above.
  for (const auto& [name, value] : fields) req.set(name, value);
  if (!body.empty()) req.body() = body;
  // Must follow the body, whose size it turns into Content-Length: a body of "abc" gives 3.
  req.prepare_payload();
  beast::http::write(s, req);
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> res;
  // Throws on a transport or parse error; an HTTP error status such as 404 comes back as an
  // ordinary response.
  beast::http::read(s, buffer, res);
  return res;
}

inline beast::http::response<beast::http::string_body> Get(unsigned short port, const std::string& target,
                                                           const Fields& fields = {}) {
  return Fetch(port, beast::http::verb::get, target, fields);
}

struct WsClient {
  // Declared before ws, which is built from it and must be destroyed first.
  asio::io_context io;
  websocket::stream<tcp::socket> ws;

  // The handshake throws when the server refuses it.
  WsClient(unsigned short port, int receiveBuffer = 0, std::string host = "", std::string origin = "")
      : ws(Connect(io, port, receiveBuffer)) {
    if (!origin.empty()) {
      // Installed before the handshake, since it edits the upgrade request. It holds its own copy
      // of origin because the stream keeps it after the constructor returns.
      ws.set_option(websocket::stream_base::decorator(
          [origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    }
    // host only fills the Host header; the connection already goes to loopback, so a test can
    // present any name.
    ws.handshake(host.empty() ? "127.0.0.1:" + std::to_string(port) : host, "/_ws");
  }
  std::string Read() {
    beast::flat_buffer buffer;
    // Reads one whole message, however many frames carry it; a following message waits for the
    // next call.
    ws.read(buffer);
    EXPECT_TRUE(ws.got_text());
    return beast::buffers_to_string(buffer.data());
  }
};

}  // namespace holvo::client::views::web::test
