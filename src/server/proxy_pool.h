// ProxyPool: one client's proxy connections between their arrival
// (RegProxy) and their use by a visitor. It keeps a few spares ready by
// asking the client (ReqProxy on its control connection) ahead of need,
// and hands each connection to exactly one visitor.
//
// A proxy connection names its client by id alone, so the pool takes one
// only while the client has a live control session, and only as many as
// it asked that session for: a stranger who learnt the id cannot slip a
// connection of its own in front of the visitors.
//
// A request that only tops up the spares, while one is still ready and no
// visitor waits, is sent a moment later: the new connection's TLS
// handshake costs both ends CPU, and made at once it lands on the first
// byte of the visitor that just took a spare.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "conn/conn.h"
#include "server/control_link.h"

namespace holvo::server {

// How long a top-up request waits; requests made meanwhile join it.
inline constexpr std::chrono::milliseconds kProxyRefillDelay{10};

class ProxyPool {
 public:
  // depth: spares kept ready once Fill was called; maxWaiting: idle
  // connections held at most; refillDelay: see above (zero: at once);
  // maxUnasked: connections taken beyond those asked for.
  ProxyPool(std::size_t depth, std::size_t maxWaiting,
            std::chrono::milliseconds refillDelay = kProxyRefillDelay, std::size_t maxUnasked = 0);
  ~ProxyPool();
  ProxyPool(const ProxyPool&) = delete;
  ProxyPool& operator=(const ProxyPool&) = delete;

  // A control session took over: requests go through it from now on, and
  // visitors already waiting are asked for again.
  void Attach(const std::shared_ptr<ControlLink>& requester);
  // That session ended (a later session's Attach wins): the spares are
  // closed, since a client that is gone will never use them.
  void Detach(const ControlLink* requester);
  // The session was found dead (silent past its bound): the spares are
  // closed, and so are the connections handed to visitors that have not
  // answered yet, so that those visitors learn at once that nobody will.
  void Abandon(const ControlLink* requester);
  // Starts keeping spares ready: called when the client's first tunnel is
  // established.
  void Fill();

  // A proxy connection that registered for this client. False when the
  // pool does not want it (it holds enough, the client has no control
  // session, or it was not asked for); the caller closes it.
  bool Put(conn::ConnPtr proxy);

  // The next proxy connection, waiting at most timeout for one; null when
  // none came. Call from a coroutine running on a strand: a connection
  // that arrives is handed over through that strand. The connection stays
  // on its own loop (see JoinLoop); the pool holds it idle, with no
  // operation outstanding and no other owner, so it may move from here.
  boost::asio::awaitable<conn::ConnPtr> Take(std::chrono::milliseconds timeout);

  // A connection that Take handed out is answering its visitor: Abandon
  // leaves it alone from now on.
  void Answered(const conn::ConnPtr& proxy);

  std::size_t Spares() const;
  // Visitors that found no spare and waited for a connection, ever.
  std::uint64_t Waits() const;

 private:
  struct Waiter {
    explicit Waiter(boost::asio::any_io_executor ex) : timer(ex) {}
    boost::asio::steady_timer timer;  // cancelled when a connection is handed over
    conn::ConnPtr proxy;              // set under the pool's lock
  };

  // Top-up requests waiting for their moment. The timer that sends them
  // holds the batch, not the pool.
  struct Batch {
    std::mutex mu;
    std::size_t count = 0;  // requests not yet sent
    bool sent = false;      // taken by the timer: joins go to a new batch
    std::weak_ptr<ControlLink> requester;
  };

  // How many more connections to ask for now; counts them as asked for.
  std::size_t wantLocked();
  // Asks for n connections (with those of a waiting batch) at once when a
  // visitor waits or no spare is ready, else after the refill delay on
  // executor. Returns the count to request at once through request().
  std::size_t scheduleLocked(std::size_t n, const boost::asio::any_io_executor& executor);
  // Drops the waiting batch: its requests were made for a session that ended.
  void dropBatchLocked();
  void request(std::shared_ptr<ControlLink> requester, std::size_t n);

  // Notes a connection handed to a visitor; drops those that are gone
  // once they could make up half of the list.
  void handOutLocked(const conn::ConnPtr& proxy);

  const std::size_t depth_, maxWaiting_, maxUnasked_;
  const std::chrono::milliseconds refillDelay_;
  mutable std::mutex mu_;
  std::weak_ptr<ControlLink> requester_;
  const ControlLink* current_ = nullptr;
  bool filling_ = false;
  std::size_t outstanding_ = 0;  // asked for, not yet arrived
  // Connections that Put may still take in this session: one per request
  // sent. Unlike outstanding_ a credit outlives the visitor it was asked
  // for, so that a late answer still lands among the spares.
  std::size_t credit_ = 0;
  std::size_t unasked_ = 0;  // taken without a credit in this session
  std::uint64_t waits_ = 0;
  // Handed to visitors, not yet answering (see Answered), by address.
  std::unordered_map<const conn::Conn*, std::weak_ptr<conn::Conn>> handedOut_;
  std::size_t prunedAt_ = 0;  // handedOut_'s size after the last pruning
  std::deque<conn::ConnPtr> spares_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::shared_ptr<Batch> batch_;
};

}  // namespace holvo::server
