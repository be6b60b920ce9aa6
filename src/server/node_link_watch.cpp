/*
 * Wakes at a fixed interval to close a session that has been silent too long, or to ping it when
 * asked.
 */
#include "server/node_link_watch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace holvo::server {
namespace asio = boost::asio;

asio::awaitable<void> WatchLink(std::shared_ptr<mux::Session> session,
                                std::shared_ptr<asio::steady_timer> wake, LinkWatch watch) {
  while (!session->Ended()) {
    wake->expires_after(watch.every);
    auto [ec] = co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || session->Ended()) co_return;
    auto silent = std::chrono::steady_clock::now() - session->LastHeard();
    // Seen only at a wake: with every at 10 s and silence at 25 s, a peer last heard at a wake is
    // closed 30 s later.
    if (silent >= watch.silence) {
      session->Conn()->Info("Closing a link between nodes: nothing heard on it for %d ms",
                            std::chrono::duration_cast<std::chrono::milliseconds>(silent).count());
      session->Close();
      co_return;
    }
    if (watch.ping) session->Ping();
  }
}

}  // namespace holvo::server
