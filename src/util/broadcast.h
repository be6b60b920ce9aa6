// Broadcast: a hub that hands every value put into it to every registered
// listener, in registration order, waiting for each listener to take it.
// Nothing is buffered and nothing is dropped for a listener that keeps
// receiving. A hub made with a queue lets that many values wait in front of
// it, so that senders on other threads go on at once instead of waiting
// for the hub's thread and being woken again.
//
// Registration, removal and values all reach the hub through one channel,
// so the hub never races two receives (a lost value would be the price).
// A listener that leaves is marked and cancelled on the hub's strand before
// its removal is queued: a hub that is waiting on it is released at once and
// drops it, so a stopped listener never stalls the hub, its senders or the
// removal itself.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>


namespace holvo::util {

template <class T>
class Broadcast : public std::enable_shared_from_this<Broadcast<T>> {
 public:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;
  // A listener queue: receive from it with async_receive.
  class Queue : public Channel {
   public:
    using Channel::Channel;

   private:
    friend class Broadcast;
    bool left_ = false;  // touched on the hub's strand only
  };
  using Listener = std::shared_ptr<Queue>;

  // Makes a hub and starts its task, which lives as long as the process.
  // With queued > 0, In returns once its value is queued, and waits only
  // while the queue is full.
  static std::shared_ptr<Broadcast> NewBroadcast(boost::asio::any_io_executor ex,
                                                 std::size_t queued = 0) {
    auto b = std::shared_ptr<Broadcast>(new Broadcast(ex, queued));
    // The task holds the hub from the start, so dropping the last outside
    // reference before the task first runs is harmless.
    boost::asio::co_spawn(b->strand_, hub(b), boost::asio::detached);
    return b;
  }

  // Puts a value into the hub; returns once the hub has taken it.
  boost::asio::awaitable<void> In(T value) {
    if (queued_ > 0 && in_.try_send(boost::system::error_code{}, Op{value})) co_return;
    Op op{std::move(value)};
    co_await in_.async_send(boost::system::error_code{}, std::move(op),
                            boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  // Makes a listener queue and registers it; returns once the hub has it.
  // Receive from it with async_receive in a loop of your own.
  boost::asio::awaitable<Listener> Reg() {
    auto l = std::make_shared<Queue>(executor_, 0);
    Op op{RegOp{l}};
    co_await in_.async_send(boost::system::error_code{}, std::move(op),
                            boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return l;
  }

  // Registers a listener at once, without waiting for the hub: for objects
  // that must stand in the hub's order from the moment they are made.
  Listener RegNow() {
    auto l = std::make_shared<Queue>(executor_, 0);
    std::lock_guard lock(mu_);
    listeners_.push_back(l);
    return l;
  }

  // Removes a listener. It is released first, so the hub never waits on it
  // again and a pending receive on it ends with an error.
  boost::asio::awaitable<void> UnReg(Listener l) {
    if (!l) co_return;
    Leave(l);
    Op op{UnRegOp{l}};
    co_await in_.async_send(boost::system::error_code{}, std::move(op),
                            boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  // Releases a listener without waiting: the hub drops it instead of
  // waiting on it. Safe from any thread and more than once.
  void Leave(const Listener& l) {
    if (!l) return;
    boost::asio::post(strand_, [l] {
      l->left_ = true;
      // On the hub's strand no send to l can start between the flag and the
      // cancel; cancel before close, which a pending send would not survive.
      l->cancel();
      l->close();
    });
  }

 private:
  struct RegOp {
    Listener l;
  };
  struct UnRegOp {
    Listener l;
  };
  using Op = std::variant<RegOp, UnRegOp, T>;

  Broadcast(boost::asio::any_io_executor ex, std::size_t queued)
      : executor_(ex), strand_(boost::asio::make_strand(ex)), queued_(queued), in_(ex, queued) {}

  static boost::asio::awaitable<void> hub(std::shared_ptr<Broadcast> self) {
    for (;;) {
      auto [ec, op] = co_await self->in_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      if (auto* reg = std::get_if<RegOp>(&op)) {
        std::lock_guard lock(self->mu_);
        self->listeners_.push_back(reg->l);
      } else if (auto* unreg = std::get_if<UnRegOp>(&op)) {
        std::lock_guard lock(self->mu_);
        std::erase(self->listeners_, unreg->l);
      } else {
        co_await self->deliver(std::get<T>(op));
      }
    }
  }

  boost::asio::awaitable<void> deliver(const T& value) {
    std::vector<Listener> gone;
    std::vector<Listener> current;
    {
      std::lock_guard lock(mu_);
      current = listeners_;
    }
    for (auto& l : current) {
      if (l->left_) {
        gone.push_back(l);
        continue;
      }
      auto [ec] = co_await l->async_send(boost::system::error_code{}, value,
                                         boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) gone.push_back(l);  // released: it has left
    }
    std::lock_guard lock(mu_);
    for (auto& l : gone) std::erase(listeners_, l);
  }

  boost::asio::any_io_executor executor_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::size_t queued_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Op)> in_;
  std::mutex mu_;                    // guards listeners_ (RegNow adds from outside the hub)
  std::vector<Listener> listeners_;
};

}  // namespace holvo::util
