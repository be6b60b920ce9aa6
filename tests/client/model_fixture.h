// What the client model tests share: a controller stand-in that records
// what the model asks of it, and the set-up of a real model against the
// fake tunnel server on a private io_context.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/model.h"
#include "conn/signal.h"
#include "support/fake_server.h"
#include "support/local_services.h"
#include "support/run_async.h"
#include "util/runtime.h"

namespace holvo::client::testing {

namespace asio = boost::asio;

// Runs guarded tasks as the real controller does, and records Shutdown
// messages and updates. A crash fails the test.
class FakeController final : public mvc::Controller, public std::enable_shared_from_this<FakeController> {
 public:
  explicit FakeController(asio::any_io_executor ex) : executor_(ex), changed_(ex) {}

  std::string GetWebInspectAddr() override { return "http://127.0.0.1:4040"; }
  void Go(Task task) override { Go(std::move(task), executor_); }
  void Go(Task task, asio::any_io_executor ex) override {
    asio::co_spawn(
        ex, [task = std::move(task)]() -> asio::awaitable<void> { co_await task(); },
        [self = shared_from_this()](std::exception_ptr crash) {
          if (!crash) return;
          try {
            std::rethrow_exception(crash);
          } catch (const std::exception& e) {
            if (!self->crashesExpected_) ADD_FAILURE() << "guarded task crashed: " << e.what();
          }
          {
            std::lock_guard lock(self->mu_);
            ++self->crashes_;
          }
          self->changed_.Notify();
        });
  }
  asio::awaitable<void> PlayRequest(mvc::Tunnel, std::string) override { co_return; }
  asio::awaitable<void> Shutdown(std::string message) override {
    {
      std::lock_guard lock(mu_);
      shutdowns_.push_back(std::move(message));
    }
    changed_.Notify();
    co_return;
  }
  asio::awaitable<mvc::StatePtr> State() override { co_return nullptr; }
  asio::awaitable<void> Update(mvc::StatePtr) override {
    if (failUpdates_) throw std::runtime_error("the views are gone");
    {
      std::lock_guard lock(mu_);
      ++updates_;
    }
    changed_.Notify();
    co_return;
  }
  std::shared_ptr<util::Broadcast<mvc::StatePtr>> Updates() override { return nullptr; }

  std::vector<std::string> Shutdowns() const {
    std::lock_guard lock(mu_);
    return shutdowns_;
  }
  // From now on every Update throws, and guarded tasks that end with that
  // are counted as crashes instead of failing the test.
  void FailUpdates() {
    crashesExpected_ = true;
    failUpdates_ = true;
  }
  int Crashes() const {
    std::lock_guard lock(mu_);
    return crashes_;
  }
  int UpdateCount() const {
    std::lock_guard lock(mu_);
    return updates_;
  }
  // Waits until done() holds, checking after every update and shutdown.
  // One waiter at a time.
  asio::awaitable<void> WaitUntil(std::function<bool()> done) {
    while (!done()) co_await changed_.Wait();
  }

 private:
  asio::any_io_executor executor_;
  conn::Signal changed_;
  mutable std::mutex mu_;
  std::vector<std::string> shutdowns_;
  int updates_ = 0;
  int crashes_ = 0;
  std::atomic<bool> failUpdates_{false}, crashesExpected_{false};
};

// Short enough that reconnections do not hold a test up.
inline Timings FastTimings() {
  Timings t;
  t.firstReconnectWait = std::chrono::milliseconds(10);
  t.maxReconnectWait = std::chrono::milliseconds(100);
  t.lingerAfter502 = std::chrono::milliseconds(200);
  t.replayIdle = std::chrono::milliseconds(200);
  return t;
}

// A configuration that trusts the fake servers' CA (through the host's
// roots) and dials `server`.
inline Configuration ConfigFor(const std::string& server) {
  ::setenv("SSL_CERT_FILE", test::FakeServer::CaFile().c_str(), 1);
  Configuration c;
  c.ServerAddr = server;
  c.TrustHostRootCerts = true;
  c.AuthToken = "secret-token";
  return c;
}

inline TunnelConfiguration TunnelTo(std::string protocol, std::string addr) {
  TunnelConfiguration t;
  t.Protocols[std::move(protocol)] = std::move(addr);
  return t;
}

// A model and its controller on ex; Run is started.
struct Rig {
  std::shared_ptr<FakeController> ctl;
  std::shared_ptr<ClientModel> model;
};

inline Rig StartModel(asio::any_io_executor ex, const Configuration& config, Timings timings = FastTimings()) {
  Rig rig{std::make_shared<FakeController>(ex), nullptr};
  auto made = NewClientModel(config, rig.ctl, std::move(timings), ex);
  EXPECT_FALSE(made.err) << made.err.Message();
  rig.model = made.value;
  if (rig.model) {
    rig.ctl->Go([model = rig.model]() { return model->Run(); });
  }
  return rig;
}

// The injected sleep hands each wait to the test and returns at once.
struct RecordedWaits {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::chrono::milliseconds)>;
  std::shared_ptr<Channel> waits;

  explicit RecordedWaits(asio::any_io_executor ex) : waits(std::make_shared<Channel>(ex, 0)) {}
  Timings Install(Timings t = FastTimings()) const {
    t.firstReconnectWait = kFirstReconnectWait;
    t.maxReconnectWait = kMaxReconnectWait;
    t.sleep = [waits = waits](std::chrono::milliseconds d) -> asio::awaitable<void> {
      co_await waits->async_send(boost::system::error_code{}, d, asio::as_tuple(asio::use_awaitable));
    };
    return t;
  }
  asio::awaitable<std::int64_t> NextSeconds() const {
    auto [ec, d] = co_await waits->async_receive(asio::as_tuple(asio::use_awaitable));
    co_return std::chrono::duration_cast<std::chrono::seconds>(d).count();
  }
};

// Every model test runs on a private io_context with a few threads, bounded
// in time. The HTTP capture's hub lives on the process's io_context, which
// must run too.
template <class F>
void RunModelTest(F body) {
  util::StartIoThreads(2);
  test::RunAsync(std::move(body), {.threads = 4});
}

}  // namespace holvo::client::testing
