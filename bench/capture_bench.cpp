// What the HTTP capture costs a proxied connection: keep-alive requests
// over loopback TCP, joined plainly and joined through a captured tee, and
// the peak memory while a 1 GiB response passes through the capture.
// "inspector" also attaches the web inspector's HTTP view to the capture,
// "page" in addition keeps one inspector page open that reads every record.
//
//   capture_bench [requests=200] [inspector|page]
#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "client/views/web/view.h"
#include "conn/join.h"
#include "conn/logged_conn.h"
#include "proto/http.h"
#include "util/runtime.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace holvo;
namespace web = holvo::client::views::web;
namespace mvc = holvo::client::mvc;

namespace {

// A local service answering every request with `body` (Content-Length).
asio::awaitable<void> serve(tcp::socket s, std::size_t bodySize) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n";
  std::string body(std::min<std::size_t>(bodySize, 1 << 20), 'r');
  std::string in;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    while (in.find("\r\n\r\n") == std::string::npos) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      in.append(buf.data(), n);
    }
    in.erase(0, in.find("\r\n\r\n") + 4);
    co_await asio::async_write(s, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    for (std::size_t left = bodySize; left > 0;) {
      std::size_t n = std::min(left, body.size());
      auto [ec, w] = co_await asio::async_write(s, asio::buffer(body.data(), n), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      left -= n;
    }
  }
}

// Sends `requests` POSTs with a body of reqSize and reads each answer.
asio::awaitable<void> visit(tcp::socket s, int requests, std::size_t reqSize, std::size_t respSize) {
  std::string req = "POST /b HTTP/1.1\r\nHost: bench\r\nContent-Length: " + std::to_string(reqSize) +
                    "\r\n\r\n" + std::string(reqSize, 'q');
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(respSize) + "\r\n\r\n";
  std::vector<char> buf(256 * 1024);
  for (int i = 0; i < requests; ++i) {
    co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
    std::size_t want = head.size() + respSize, got = 0;
    while (got < want) got += co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
  }
}

double runOnce(proto::Http* capture, int requests, std::size_t reqSize, std::size_t respSize) {
  auto ex = util::Executor();
  std::promise<double> done;
  asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
    tcp::acceptor front(ex, {asio::ip::address_v4::loopback(), 0});
    tcp::acceptor back(ex, {asio::ip::address_v4::loopback(), 0});
    tcp::socket visitor(ex), local(asio::make_strand(ex));
    co_await visitor.async_connect(front.local_endpoint(), asio::use_awaitable);
    auto server = co_await front.async_accept(asio::make_strand(ex), asio::use_awaitable);
    co_await local.async_connect(back.local_endpoint(), asio::use_awaitable);
    auto service = co_await back.async_accept(asio::use_awaitable);
    visitor.set_option(tcp::no_delay(true));
    server.set_option(tcp::no_delay(true));
    local.set_option(tcp::no_delay(true));
    service.set_option(tcp::no_delay(true));
    asio::co_spawn(ex, serve(std::move(service), respSize), asio::detached);

    conn::ConnPtr pxy = std::make_shared<conn::LoggedConn>(std::move(server), "pxy");
    conn::ConnPtr prv = std::make_shared<conn::LoggedConn>(std::move(local), "prv");
    // What the client hands the capture: the web inspector keeps it in its records.
    mvc::ConnectionContext ctx{{"http://bench.example", nullptr, "127.0.0.1:80"}, "127.0.0.1:1"};
    if (capture) prv = capture->WrapConn(prv, ctx);
    asio::co_spawn(ex, conn::Join(prv, pxy), asio::detached);

    auto start = std::chrono::steady_clock::now();
    co_await visit(std::move(visitor), requests, reqSize, respSize);
    done.set_value(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }, asio::detached);
  return done.get_future().get();
}

// Takes and drops every publication, as a fast subscriber would.
void drain(proto::Http& http) {
  std::promise<void> ready;
  asio::co_spawn(util::Executor(), [&]() -> asio::awaitable<void> {
    auto l = co_await http.Txns->Reg();
    ready.set_value();
    for (;;) {
      auto [ec, t] = co_await l->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }, asio::detached);
  ready.get_future().wait();
}

// Just enough of a controller for the inspector: tasks run on the pool,
// and there is no state to show.
class BenchController : public mvc::Controller {
 public:
  std::string GetWebInspectAddr() override { return "http://127.0.0.1:0"; }
  void Go(Task task) override { Go(std::move(task), util::Executor()); }
  void Go(Task task, asio::any_io_executor ex) override { asio::co_spawn(ex, task(), asio::detached); }
  asio::awaitable<void> PlayRequest(mvc::Tunnel, std::string) override { co_return; }
  asio::awaitable<void> Shutdown(std::string) override { co_return; }
  asio::awaitable<mvc::StatePtr> State() override { co_return nullptr; }
  asio::awaitable<void> Update(mvc::StatePtr) override { co_return; }
  std::shared_ptr<util::Broadcast<mvc::StatePtr>> Updates() override { return nullptr; }
};

std::atomic<long> pageMessages{0};
std::atomic<long> pageBytes{0};

// An inspector page: reads every message of the feed until it ends.
void openPage(unsigned short port) {
  std::promise<void> open;
  std::thread([port, &open] {
    namespace beast = boost::beast;
    asio::io_context io;
    beast::websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect({asio::ip::address_v4::loopback(), port});
    ws.handshake("127.0.0.1:" + std::to_string(port), "/_ws");
    ws.read_message_max(0);
    open.set_value();
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      ws.read(buffer, ec);
      if (ec) return;
      pageMessages += 1;
      pageBytes += static_cast<long>(buffer.size());
      buffer.clear();
    }
  }).detach();
  open.get_future().wait();
}

// The web inspector with its HTTP view on the capture; optionally a page.
std::shared_ptr<web::WebView> attachInspector(std::shared_ptr<proto::Http> http, bool page) {
  auto view = web::NewWebView(std::make_shared<BenchController>(), "127.0.0.1:0");
  auto listening = view->Listening().get();
  if (!listening) {
    std::fprintf(stderr, "the inspector did not start\n");
    std::exit(1);
  }
  view->NewHttpView(std::move(http));
  if (page) openPage(listening->port());
  return view;
}

long peakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  int requests = argc > 1 ? std::atoi(argv[1]) : 200;
  std::string mode = argc > 2 ? argv[2] : "";
  util::StartIoThreads(4);
  auto http = proto::NewHttp();
  drain(*http);
  std::shared_ptr<web::WebView> inspector;
  if (mode == "inspector" || mode == "page") {
    inspector = attachInspector(http, mode == "page");
    std::printf("with the web inspector%s\n", mode == "page" ? " and one page open" : "");
  }

  for (std::size_t size : {std::size_t(1024), std::size_t(1 << 20)}) {
    int n = size > 4096 ? requests / 4 : requests * 5;
    double plain = runOnce(nullptr, n, size, size);
    double captured = runOnce(http.get(), n, size, size);
    std::printf("%7zu B bodies, %5d requests: plain %.3f s, captured %.3f s, ratio %.2f\n", size, n, plain,
                captured, captured / plain);
  }
  long before = peakRssKiB();
  double t = runOnce(http.get(), 1, 0, std::size_t(1) << 30);
  std::printf("1 GiB response through the capture: %.2f s, peak RSS %ld MiB (before %ld MiB)\n", t,
              peakRssKiB() / 1024, before / 1024);
  if (mode == "page") {
    // The records reach the page after the last response: wait for them.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("the page got %ld records, %ld MiB; peak RSS now %ld MiB\n", pageMessages.load(),
                pageBytes.load() >> 20, peakRssKiB() / 1024);
  }
  std::fflush(stdout);
  std::_Exit(0);  // the hub and io threads live as long as the process
}
