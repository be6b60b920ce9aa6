// Deadline: closes a connection unless cancelled in time, which ends
// whatever waits on it; Expired then says that the time ran out. Make, use
// and cancel it on the connection's strand.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "conn/conn.h"

namespace holvo::client {

class Deadline {
 public:
  Deadline(const conn::ConnPtr& c, std::chrono::milliseconds after)
      : timer_(c->GetExecutor(), after), state_(std::make_shared<State>()) {
    timer_.async_wait([c, state = state_](boost::system::error_code ec) {
      // A firing already queued when the wait ended finds `over` set.
      if (ec || state->over) return;
      state->expired = true;
      c->Close();
    });
  }
  ~Deadline() { Cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void Cancel() {
    state_->over = true;
    timer_.cancel();
  }
  bool Expired() const { return state_->expired; }

 private:
  struct State {
    bool over = false, expired = false;
  };
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;  // shared with the handler, which may run after the deadline is gone
};

// "10s", "250ms": a bound as messages show it.
inline std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace holvo::client
