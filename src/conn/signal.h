// Signal: a wake-up call for one waiting coroutine, for objects that keep
// their state behind a mutex. Notify never blocks and is remembered until
// the next Wait, so a notification that comes between checking a condition
// and waiting is not lost; waiters re-check their condition after waking.
// Safe across threads.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace holvo::conn {

class Signal {
 public:
  explicit Signal(boost::asio::any_io_executor ex) : channel_(ex, 1) {}

  void Notify() { channel_.try_send(boost::system::error_code{}); }

  // False when the wait was cancelled.
  boost::asio::awaitable<bool> Wait() {
    auto [ec] = co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace holvo::conn
