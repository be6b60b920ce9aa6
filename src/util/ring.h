// Ring: a bounded, lock-protected list of the most recent items, newest
// first. A ring made with capacity n keeps n - 1 items: Add drops the
// oldest as soon as the count reaches the capacity.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace holvo::util {

template <class T>
class Ring {
 public:
  explicit Ring(std::size_t capacity) : capacity_(capacity) {}

  // Puts the item at the front; returns the item dropped to make room.
  std::optional<T> Add(T item) {
    std::lock_guard lock(mu_);
    items_.push_front(std::move(item));
    if (items_.size() < capacity_) return std::nullopt;
    std::optional<T> dropped(std::move(items_.back()));
    items_.pop_back();
    return dropped;
  }

  // A copy of the items, newest first.
  std::vector<T> Slice() const {
    std::lock_guard lock(mu_);
    return std::vector<T>(items_.begin(), items_.end());
  }

 private:
  mutable std::mutex mu_;
  std::list<T> items_;  // newest at the front
  std::size_t capacity_;
};

template <class T>
std::shared_ptr<Ring<T>> NewRing(std::size_t capacity) {
  return std::make_shared<Ring<T>>(capacity);
}

}  // namespace holvo::util
