// Short visitor connections through the client model: the fake tunnel
// server sends ReqProxy, the model opens a proxy connection (TLS),
// registers it, dials the local HTTP service and joins the two; the
// visitor sends one request, reads the answer and closes.
//
// Reports connections per second with several visitors at once, and the
// time from ReqProxy to the first byte at the local service (p50, p99)
// one visitor at a time, with and without TLS session resumption.
//
//   proxy_bench [visitors=2000] [concurrency=16]
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "client/model.h"
#include "conn/logged_conn.h"
#include "log/logger.h"
#include "support/fake_server.h"
#include "support/local_services.h"
#include "util/runtime.h"

namespace asio = boost::asio;
using namespace holvo;
namespace mvc = holvo::client::mvc;
using Clock = std::chrono::steady_clock;

namespace {

// Runs guarded tasks; nothing else of a controller is needed here.
class BenchController final : public mvc::Controller {
 public:
  explicit BenchController(asio::any_io_executor ex) : ex_(ex) {}
  std::string GetWebInspectAddr() override { return ""; }
  void Go(Task task) override { Go(std::move(task), ex_); }
  void Go(Task task, asio::any_io_executor ex) override {
    asio::co_spawn(ex, [task = std::move(task)]() -> asio::awaitable<void> { co_await task(); },
                   [](std::exception_ptr e) {
                     if (e) std::abort();
                   });
  }
  asio::awaitable<void> PlayRequest(mvc::Tunnel, std::string) override { co_return; }
  asio::awaitable<void> Shutdown(std::string) override { co_return; }
  asio::awaitable<mvc::StatePtr> State() override { co_return nullptr; }
  asio::awaitable<void> Update(mvc::StatePtr) override { co_return; }
  std::shared_ptr<util::Broadcast<mvc::StatePtr>> Updates() override { return nullptr; }

 private:
  asio::any_io_executor ex_;
};

struct Figures {
  double connsPerSecond = 0;
  double p50us = 0, p99us = 0;
  int reused = 0, measured = 0;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

Figures run(bool resumption, int visitors, int concurrency) {
  asio::io_context io;
  auto ex = io.get_executor();
  Figures figures;

  std::mutex mu;
  Clock::time_point firstByte;
  auto firstByteSeen = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(ex, 1);
  test::LocalHttpOptions webOptions;
  webOptions.onFirstByte = [&] {
    std::lock_guard lock(mu);
    firstByte = Clock::now();
    firstByteSeen->try_send(boost::system::error_code{});
  };

  test::FakeServerOptions serverOptions;
  serverOptions.resumption = resumption;
  auto server = test::FakeServer::Start(ex, serverOptions);
  auto web = test::LocalHttp::Start(ex, webOptions);
  ::setenv("SSL_CERT_FILE", test::FakeServer::CaFile().c_str(), 1);
  client::Configuration config;
  config.ServerAddr = server->Addr();
  config.TrustHostRootCerts = true;
  config.Tunnels["web"].Protocols["http"] = web->Addr();
  auto model = client::NewClientModel(config, std::make_shared<BenchController>(ex), {}, ex).value;
  const std::string url = "http://web.fake.test";
  const std::string request = "GET /bench HTTP/1.1\r\nHost: web.fake.test\r\n\r\n";

  auto bench = [&]() -> asio::awaitable<void> {
    asio::co_spawn(ex, model->Run(), asio::detached);
    while (model->GetTunnels().empty()) {
      asio::steady_timer t(ex, std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    // Latency, one visitor at a time: ReqProxy out, first request byte in.
    std::vector<double> latencies;
    for (int i = 0; i < visitors / 4; ++i) {
      auto start = Clock::now();
      auto visitor = co_await server->OpenProxy(url);
      co_await test::Converse(visitor, request);
      co_await firstByteSeen->async_receive(asio::use_awaitable);
      std::lock_guard lock(mu);
      latencies.push_back(std::chrono::duration<double, std::micro>(firstByte - start).count());
      if (auto logged = std::dynamic_pointer_cast<conn::LoggedConn>(visitor)) figures.reused += logged->TlsSessionReused();
      ++figures.measured;
    }
    figures.p50us = percentile(latencies, 0.50);
    figures.p99us = percentile(latencies, 0.99);

    // Throughput: `concurrency` visitors at a time until `visitors` are done.
    std::atomic<int> next = 0;
    auto done = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(ex, concurrency);
    auto start = Clock::now();
    for (int w = 0; w < concurrency; ++w) {
      asio::co_spawn(ex, [&, done]() -> asio::awaitable<void> {
        while (next++ < visitors) {
          auto visitor = co_await server->OpenProxy(url);
          co_await test::Converse(visitor, request);
        }
        done->try_send(boost::system::error_code{});
      }, asio::detached);
    }
    for (int w = 0; w < concurrency; ++w) co_await done->async_receive(asio::use_awaitable);
    figures.connsPerSecond = visitors / std::chrono::duration<double>(Clock::now() - start).count();
    io.stop();
  };
  asio::co_spawn(ex, bench(), asio::detached);
  std::vector<std::thread> pool;
  unsigned threads = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  int visitors = argc > 1 ? std::atoi(argv[1]) : 2000;
  int concurrency = argc > 2 ? std::atoi(argv[2]) : 16;
  util::StartIoThreads(1);  // the HTTP capture's hub
  std::printf("| TLS sessions | visitors/s (%d at once) | ReqProxy to first byte p50 | p99 | resumed handshakes |\n",
              concurrency);
  std::printf("|---|---|---|---|---|\n");
  for (bool resumption : {false, true}) {
    Figures f = run(resumption, visitors, concurrency);
    std::printf("| %s | %.0f | %.0f µs | %.0f µs | %d of %d |\n", resumption ? "resumed" : "full handshake",
                f.connsPerSecond, f.p50us, f.p99us, f.reused, f.measured);
    std::fflush(stdout);
  }
}
