/*
 * Keeps proxy connections ready for visitors and asks the attached control link for more as they
 * are used. Take hands out a spare or queues a waiter; Put gives an arriving connection to the
 * oldest waiter or stores it. Both work out the shortfall under mu_ and ask for it after
 * unlocking, or leave it to a delayed batch when nothing is pressing. Put accepts connections only
 * while a link is attached, and Fill turns on the standing stock of depth_ spares.
 */
#include "server/proxy_pool.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace holvo::server {
namespace asio = boost::asio;

ProxyPool::ProxyPool(std::size_t depth, std::size_t maxWaiting, std::chrono::milliseconds refillDelay,
                     std::size_t maxUnasked)
    : depth_(depth), maxWaiting_(maxWaiting), maxUnasked_(maxUnasked), refillDelay_(refillDelay) {}

ProxyPool::~ProxyPool() {
  for (auto& spare : spares_) spare->Close();
}

// Books what it returns in outstanding_ and credit_, so the caller must send that many requests or
// batch them. With filling_ set, depth_ 10, two waiters, four outstanding, no spares and
// maxWaiting_ 10, the target is 12 and the gap 8, but the room is 6, so 6 are asked for.
std::size_t ProxyPool::wantLocked() {
  if (!current_) return 0;
  std::size_t target = (filling_ ? depth_ : 0) + waiters_.size();
  std::size_t have = spares_.size() + outstanding_;
  if (have >= target) return 0;
  // Never ask for more than the pool would hold.
  std::size_t room = maxWaiting_ > have ? maxWaiting_ - have : 0;
  std::size_t n = std::min(target - have, room);
  outstanding_ += n;
  // credit_ is how many arrivals Put will accept as asked for. It is kept apart from outstanding_,
  // which Take lowers on a timeout, so that a late answer can still be let in.
  credit_ = std::min(credit_ + n, maxWaiting_);
  return n;
}

std::size_t ProxyPool::scheduleLocked(std::size_t n, const asio::any_io_executor& executor) {
  bool urgent = !waiters_.empty() || spares_.empty() || refillDelay_.count() <= 0;
  // Requests held in a pending batch go out now as well: 3 held there and 2 new ones give 5, and
  // the batch's timer later finds 0.
  if (urgent) {
    if (batch_) {
      std::lock_guard lock(batch_->mu);
      n += std::exchange(batch_->count, 0);
    }
    return n;
  }
  if (n == 0) return 0;
  if (batch_) {
    std::lock_guard lock(batch_->mu);
    if (!batch_->sent) {
      batch_->count += n;
      return 0;
    }
  }
  batch_ = std::make_shared<Batch>();
  batch_->count = n;
  batch_->requester = requester_;
  auto timer = std::make_shared<asio::steady_timer>(executor, refillDelay_);
  // The handler touches only the batch, under the batch's own mutex, so it can fire after the pool
  // is gone. Capturing the timer keeps it alive until then.
  timer->async_wait([timer, batch = batch_](boost::system::error_code ec) {
    std::size_t count;
    {
      std::lock_guard lock(batch->mu);
      batch->sent = true;
      count = std::exchange(batch->count, 0);
    }
    if (ec) return;
    std::shared_ptr<ControlLink> requester = batch->requester.lock();
    if (!requester) return;
    for (std::size_t i = 0; i < count; ++i) requester->RequestProxy();
  });
  return 0;
}

void ProxyPool::dropBatchLocked() {
  if (!batch_) return;
  {
    std::lock_guard lock(batch_->mu);
    batch_->count = 0;
    batch_->sent = true;
  }
  batch_.reset();
}

void ProxyPool::request(std::shared_ptr<ControlLink> requester, std::size_t n) {
  if (!requester) return;
  for (std::size_t i = 0; i < n; ++i) requester->RequestProxy();
}

void ProxyPool::Attach(const std::shared_ptr<ControlLink>& requester) {
  std::size_t n;
  {
    std::lock_guard lock(mu_);
    requester_ = requester;
    current_ = requester.get();
    // Requests made on an earlier connection may still be answered, but
    // none is counted on, nor taken.
    outstanding_ = 0;
    credit_ = 0;
    unasked_ = 0;
    dropBatchLocked();
    n = wantLocked();
  }
  request(requester, n);
}

void ProxyPool::Detach(const ControlLink* requester) {
  std::deque<conn::ConnPtr> closing;
  {
    std::lock_guard lock(mu_);
    // A Detach that comes after a newer link has attached must not clear that link's state.
    if (current_ != requester) return;
    current_ = nullptr;
    requester_.reset();
    outstanding_ = 0;
    credit_ = 0;
    dropBatchLocked();
    closing.swap(spares_);
  }
  for (auto& spare : closing) spare->Close();
}

void ProxyPool::Abandon(const ControlLink* requester) {
  std::vector<conn::ConnPtr> closing;
  {
    std::lock_guard lock(mu_);
    if (current_ != requester) return;
    // Gathered before Detach, which clears current_, and closed only once mu_ is released. Entries
    // whose connection is already gone fail to lock and are skipped.
    for (auto& [address, handed] : handedOut_) {
      if (auto proxy = handed.lock()) closing.push_back(std::move(proxy));
    }
    handedOut_.clear();
    prunedAt_ = 0;
  }
  Detach(requester);
  for (auto& proxy : closing) proxy->Close();
}

void ProxyPool::Answered(const conn::ConnPtr& proxy) {
  std::lock_guard lock(mu_);
  handedOut_.erase(proxy.get());
}

void ProxyPool::handOutLocked(const conn::ConnPtr& proxy) {
  // Sweeps out expired entries only after the map has grown well past its last swept size: a sweep
  // that leaves 10 puts the next at 36.
  if (handedOut_.size() >= 2 * prunedAt_ + 16) {
    std::erase_if(handedOut_, [](const auto& entry) { return entry.second.expired(); });
    prunedAt_ = handedOut_.size();
  }
  handedOut_[proxy.get()] = proxy;
}

void ProxyPool::Fill() {
  std::shared_ptr<ControlLink> requester;
  std::size_t n;
  {
    std::lock_guard lock(mu_);
    filling_ = true;
    n = wantLocked();
    requester = requester_.lock();
  }
  request(std::move(requester), n);
}

bool ProxyPool::Put(conn::ConnPtr proxy) {
  asio::any_io_executor executor = proxy->GetExecutor();
  std::shared_ptr<Waiter> waiter;
  std::shared_ptr<ControlLink> requester;
  std::size_t n = 0;
  {
    std::lock_guard lock(mu_);
    // On false the pool neither keeps nor closes the connection. A full stock still accepts one
    // while a visitor waits, since it goes straight to that visitor.
    if (!current_ || (waiters_.empty() && spares_.size() >= maxWaiting_)) return false;
    if (credit_ > 0) {
      --credit_;
    } else if (unasked_ < maxUnasked_) {
      ++unasked_;
    } else {
      return false;
    }
    if (outstanding_ > 0) --outstanding_;
    if (!waiters_.empty()) {
      waiter = std::move(waiters_.front());
      waiters_.pop_front();
      waiter->proxy = std::move(proxy);
    } else {
      spares_.push_back(std::move(proxy));
    }
    n = scheduleLocked(wantLocked(), executor);
    requester = requester_.lock();
  }
  if (waiter) asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
  request(std::move(requester), n);
  return true;
}

asio::awaitable<conn::ConnPtr> ProxyPool::Take(std::chrono::milliseconds timeout) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  conn::ConnPtr proxy;
  std::shared_ptr<ControlLink> requester;
  std::size_t n;
  {
    std::lock_guard lock(mu_);
    if (!spares_.empty()) {
      proxy = std::move(spares_.front());
      spares_.pop_front();
      handOutLocked(proxy);
    } else {
      waiters_.push_back(waiter);
      ++waits_;
    }
    n = scheduleLocked(wantLocked(), executor);
    requester = requester_.lock();
  }
  request(std::move(requester), n);
  if (proxy) co_return proxy;

  // The hand-over posts the timer's cancel to this coroutine's strand, so
  // it runs only once the wait below has begun.
  waiter->timer.expires_after(timeout);
  co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));

  {
    std::lock_guard lock(mu_);
    // The proxy decides, not the timer's result, as Put may have handed one over just as the wait
    // timed out. Put sets it and removes the waiter under this same lock.
    if (!waiter->proxy) {
      auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
      if (it != waiters_.end()) waiters_.erase(it);
      // The request made for this visitor was most likely lost; a late
      // answer still lands among the spares.
      if (outstanding_ > 0) --outstanding_;
      co_return nullptr;
    }
    proxy = std::move(waiter->proxy);
    handOutLocked(proxy);
  }
  co_return proxy;
}

std::size_t ProxyPool::Spares() const {
  std::lock_guard lock(mu_);
  return spares_.size();
}

// Counts the Take calls that found no spare, including those served later.
std::uint64_t ProxyPool::Waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}

}  // namespace holvo::server
