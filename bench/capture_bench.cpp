// What the HTTP capture costs a proxied connection: keep-alive requests
// over loopback TCP, joined plainly and joined through a captured tee, and
// the peak memory while a 1 GiB response passes through the capture.
//
//   capture_bench [requests=200]
#include <sys/resource.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include "conn/join.h"
#include "conn/logged_conn.h"
#include "proto/http.h"
#include "util/runtime.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace holvo;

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
    if (capture) prv = capture->WrapConn(prv, std::string("bench"));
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

long peakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  int requests = argc > 1 ? std::atoi(argv[1]) : 200;
  util::StartIoThreads(4);
  auto http = proto::NewHttp();
  drain(*http);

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
  std::fflush(stdout);
  std::_Exit(0);  // the hub and io threads live as long as the process
}
