/*
 * One mutex guards the ended flag, sessions and timers. End sets the flag and empties both lists
 * in one locked step, so later Add and Wait calls see it and register nothing. Closing and waking
 * follow outside the lock.
 */
#include "client/streams_link.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace holvo::client {
namespace asio = boost::asio;

bool StreamsLink::Add(const std::shared_ptr<mux::Session>& session) {
  std::lock_guard lock(mu_);
  if (ended_) return false;
  sessions_.push_back(session);
  return true;
}

void StreamsLink::Remove(const mux::Session* session) {
  std::lock_guard lock(mu_);
  std::erase_if(sessions_, [session](const auto& s) { return s.get() == session; });
}

asio::awaitable<void> StreamsLink::Wait(std::chrono::milliseconds d) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, d);
  {
    std::lock_guard lock(mu_);
    if (ended_) co_return;
    std::erase_if(waits_, [](const auto& w) { return w.expired(); });
    // No suspension separates this from async_wait, so on a strand End's posted cancel runs after
    // the wait starts.
    waits_.push_back(timer);
  }
  // as_tuple makes cancellation resume normally instead of throwing.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

void StreamsLink::End() {
  std::vector<std::shared_ptr<mux::Session>> closing;
  std::vector<std::weak_ptr<asio::steady_timer>> waking;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    closing.swap(sessions_);
    waking.swap(waits_);
  }
  // With mu_ released, a Close that leads to Remove cannot deadlock.
  for (auto& s : closing) s->Close();
  for (auto& w : waking) {
    // A timer is used on its own strand only.
    if (auto timer = w.lock()) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

bool StreamsLink::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

}  // namespace holvo::client
