// StreamsLink: the multiplexed connections of one control session. They
// live no longer than the session: when it ends, End closes them and ends
// the tasks that keep them up (including their waits between attempts).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "mux/session.h"

namespace holvo::client {

class StreamsLink {
 public:
  // False once the session ended: the caller closes the connection.
  bool Add(const std::shared_ptr<mux::Session>& session);
  void Remove(const mux::Session* session);
  // Waits d, or less when the session ends first. Call on a strand.
  boost::asio::awaitable<void> Wait(std::chrono::milliseconds d);
  void End();
  bool Ended() const;

 private:
  mutable std::mutex mu_;
  bool ended_ = false;
  std::vector<std::shared_ptr<mux::Session>> sessions_;
  std::vector<std::weak_ptr<boost::asio::steady_timer>> waits_;
};

// Ends the link when the control session's task leaves its scope.
struct EndStreamsOnExit {
  std::shared_ptr<StreamsLink> link;
  ~EndStreamsOnExit() {
    if (link) link->End();
  }
};

}  // namespace holvo::client
