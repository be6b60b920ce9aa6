// Watching a link between two nodes for a peer that went silent: a node
// that died, or a network that dropped the link without a word, leaves
// its streams hanging until TCP gives up, minutes later.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "mux/session.h"

namespace holvo::server {

struct LinkWatch {
  std::chrono::milliseconds every;    // how often to look (and to ping)
  std::chrono::milliseconds silence;  // heard nothing for this long: the link is closed
  bool ping = false;                  // the forwarding end asks; the owner's end only listens
};

// Runs on the session's strand until the session ends or wake is
// cancelled (by whoever saw the session end). wake: on the same strand.
boost::asio::awaitable<void> WatchLink(std::shared_ptr<mux::Session> session,
                                       std::shared_ptr<boost::asio::steady_timer> wake, LinkWatch watch);

}  // namespace holvo::server
