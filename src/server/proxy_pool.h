// ProxyPool: one client's proxy connections between their arrival
// (RegProxy) and their use by a visitor. It keeps a few spares ready by
// asking the client (ReqProxy on its control connection) ahead of need,
// and hands each connection to exactly one visitor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "conn/conn.h"
#include "server/control_link.h"

namespace holvo::server {

class ProxyPool {
 public:
  // depth: spares kept ready once Fill was called; maxWaiting: idle
  // connections held at most.
  ProxyPool(std::size_t depth, std::size_t maxWaiting);
  ~ProxyPool();
  ProxyPool(const ProxyPool&) = delete;
  ProxyPool& operator=(const ProxyPool&) = delete;

  // A control session took over: requests go through it from now on, and
  // visitors already waiting are asked for again.
  void Attach(const std::shared_ptr<ControlLink>& requester);
  // That session ended (a later session's Attach wins): the spares are
  // closed, since a client that is gone will never use them.
  void Detach(const ControlLink* requester);
  // Starts keeping spares ready: called when the client's first tunnel is
  // established.
  void Fill();

  // A proxy connection that registered for this client. False when the
  // pool does not want it (it holds enough, or the client has no control
  // session and no visitor waits); the caller closes it.
  bool Put(conn::ConnPtr proxy);

  // The next proxy connection, waiting at most timeout for one; null when
  // none came. Call from a coroutine running on a strand: a connection
  // that arrives is handed over through that strand.
  boost::asio::awaitable<conn::ConnPtr> Take(std::chrono::milliseconds timeout);

  std::size_t Spares() const;

 private:
  struct Waiter {
    explicit Waiter(boost::asio::any_io_executor ex) : timer(ex) {}
    boost::asio::steady_timer timer;  // cancelled when a connection is handed over
    conn::ConnPtr proxy;              // set under the pool's lock
  };

  // How many more connections to ask for now; counts them as asked for.
  std::size_t wantLocked();
  void request(std::shared_ptr<ControlLink> requester, std::size_t n);

  const std::size_t depth_, maxWaiting_;
  mutable std::mutex mu_;
  std::weak_ptr<ControlLink> requester_;
  const ControlLink* current_ = nullptr;
  bool filling_ = false;
  std::size_t outstanding_ = 0;  // asked for, not yet arrived
  std::deque<conn::ConnPtr> spares_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace holvo::server
