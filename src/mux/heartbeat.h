// How a multiplexed connection notices a peer that went silent: after
// `interval` without a PING of ours, one goes out, and a connection from
// which nothing at all came within `timeout` of it is ended, so that its
// visitors fail at once and new ones are served another way. An interval
// of zero sends none.
#pragma once

#include <chrono>

namespace holvo::mux {

struct Heartbeat {
  std::chrono::milliseconds interval{0};
  std::chrono::milliseconds timeout{0};
};

}  // namespace holvo::mux
