// A controller for views under test: it runs their tasks on the shared
// context and records what they ask of it (replays, and crashes of their
// tasks) instead of acting on it.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "client/mvc/mvc.h"
#include "support/fake_state.h"
#include "util/runtime.h"

namespace holvo::test {

struct Replay {
  client::mvc::Tunnel tunnel;
  std::string payload;
};

class FakeController : public client::mvc::Controller {
 public:
  explicit FakeController(std::shared_ptr<FakeState> s = std::make_shared<FakeState>())
      : state(std::move(s)) {}

  std::shared_ptr<FakeState> state;
  // Makes State throw, as a crash of the model would.
  std::atomic<bool> stateFails{false};

  std::string GetWebInspectAddr() override { return "http://127.0.0.1:0"; }
  void Go(Task task) override { Go(std::move(task), util::Executor()); }
  void Go(Task task, boost::asio::any_io_executor executor) override {
    boost::asio::co_spawn(executor, task(), [this](std::exception_ptr e) {
      if (e) ++crashes_;
    });
  }
  boost::asio::awaitable<void> PlayRequest(client::mvc::Tunnel tunnel, std::string payload) override {
    std::lock_guard lock(mu_);
    replays_.push_back({std::move(tunnel), std::move(payload)});
    co_return;
  }
  boost::asio::awaitable<void> Shutdown(std::string) override { co_return; }
  boost::asio::awaitable<client::mvc::StatePtr> State() override {
    if (stateFails) throw std::runtime_error("no state to give");
    co_return state;
  }
  boost::asio::awaitable<void> Update(client::mvc::StatePtr) override { co_return; }
  std::shared_ptr<util::Broadcast<client::mvc::StatePtr>> Updates() override { return nullptr; }

  std::vector<Replay> Replays() {
    std::lock_guard lock(mu_);
    return replays_;
  }
  // The replays asked for since the last call, which are forgotten.
  std::vector<Replay> TakeReplays() {
    std::lock_guard lock(mu_);
    return std::exchange(replays_, {});
  }
  std::size_t Crashes() const { return crashes_.load(); }

 private:
  std::mutex mu_;
  std::vector<Replay> replays_;
  std::atomic<std::size_t> crashes_{0};
};

}  // namespace holvo::test
