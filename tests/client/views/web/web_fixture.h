// What the inspector's tests share: a controller and a state that record
// what the views ask of them, and blocking HTTP and WebSocket clients over
// loopback whose every wait is bounded.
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
#include "support/run_async.h"
#include "util/runtime.h"

namespace holvo::web::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

inline constexpr auto kWaitLimit = std::chrono::seconds(10);

class FakeState : public mvc::State {
 public:
  std::vector<mvc::Tunnel> tunnels;

  std::pair<std::shared_ptr<client::Counter>, std::shared_ptr<client::Histogram>> GetBytesInMetrics()
      override {
    return {};
  }
  std::pair<std::shared_ptr<client::Counter>, std::shared_ptr<client::Histogram>> GetBytesOutMetrics()
      override {
    return {};
  }
  std::string GetClientVersion() override { return "3.0"; }
  mvc::ConnStatus GetConnStatus() override { return mvc::ConnOnline; }
  std::pair<std::shared_ptr<client::Meter>, std::shared_ptr<client::Timer>> GetConnectionMetrics() override {
    return {};
  }
  std::vector<proto::ProtocolPtr> GetProtocols() override { return {}; }
  std::string GetServerVersion() override { return "2"; }
  std::vector<mvc::Tunnel> GetTunnels() override { return tunnels; }
  mvc::UpdateStatus GetUpdateStatus() override { return mvc::UpdateIdle; }
  asio::awaitable<void> SetUpdateStatus(mvc::UpdateStatus) override { co_return; }
};

struct Replay {
  mvc::Tunnel tunnel;
  std::string payload;
};

class FakeController : public mvc::Controller {
 public:
  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();

  std::string GetWebInspectAddr() override { return "http://127.0.0.1:0"; }
  void Go(Task task) override { Go(std::move(task), util::Executor()); }
  void Go(Task task, asio::any_io_executor executor) override {
    asio::co_spawn(executor, task(), [this](std::exception_ptr e) {
      if (!e) return;
      std::lock_guard lock(mu_);
      crashes_.push_back(e);
    });
  }
  asio::awaitable<void> PlayRequest(mvc::Tunnel tunnel, std::string payload) override {
    std::lock_guard lock(mu_);
    replays_.push_back({std::move(tunnel), std::move(payload)});
    co_return;
  }
  asio::awaitable<void> Shutdown(std::string) override { co_return; }
  asio::awaitable<mvc::StatePtr> State() override { co_return state; }
  asio::awaitable<void> Update(mvc::StatePtr) override { co_return; }
  std::shared_ptr<util::Broadcast<mvc::StatePtr>> Updates() override { return nullptr; }

  std::vector<Replay> Replays() {
    std::lock_guard lock(mu_);
    return replays_;
  }
  std::size_t Crashes() {
    std::lock_guard lock(mu_);
    return crashes_.size();
  }

 private:
  std::mutex mu_;
  std::vector<Replay> replays_;
  std::vector<std::exception_ptr> crashes_;
};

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
    view = NewWebView(ctl, "127.0.0.1:0", options);
    auto listening = view->Listening();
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
  for (const auto& [name, value] : fields) req.set(name, value);
  if (!body.empty()) req.body() = body;
  req.prepare_payload();
  beast::http::write(s, req);
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> res;
  beast::http::read(s, buffer, res);
  return res;
}

inline beast::http::response<beast::http::string_body> Get(unsigned short port, const std::string& target,
                                                           const Fields& fields = {}) {
  return Fetch(port, beast::http::verb::get, target, fields);
}

struct WsClient {
  asio::io_context io;
  websocket::stream<tcp::socket> ws;

  // The handshake throws when the server refuses it.
  WsClient(unsigned short port, int receiveBuffer = 0, std::string host = "", std::string origin = "")
      : ws(Connect(io, port, receiveBuffer)) {
    if (!origin.empty()) {
      ws.set_option(websocket::stream_base::decorator(
          [origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    }
    ws.handshake(host.empty() ? "127.0.0.1:" + std::to_string(port) : host, "/_ws");
  }
  std::string Read() {
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_TRUE(ws.got_text());
    return beast::buffers_to_string(buffer.data());
  }
};

}  // namespace holvo::web::test
