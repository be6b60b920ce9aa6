/*
 * Take raises an address's count in a mutex-guarded map, and the Slot it returns lowers it again
 * on release. The counter and its slots share that map, which keeps an entry only while a unit is
 * held.
 */
#include "server/address_counter.h"

namespace holvo::server {

AddressCounter::AddressCounter(std::size_t limit) : state_(std::make_shared<State>()), limit_(limit) {}

boost::asio::ip::address AddressCounter::canonical(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

AddressCounter::Slot AddressCounter::Take(const boost::asio::ip::address& address) {
  boost::asio::ip::address key = canonical(address);
  std::lock_guard lock(state_->mu);
  std::size_t& count = state_->counts[key];
  if (count >= limit_) {
    // With a limit of 0 the look-up above has just inserted a zero entry, and no slot would come
    // to erase it.
    if (count == 0) state_->counts.erase(key);
    return {};
  }
  ++count;
  return Slot(state_, key);
}

std::size_t AddressCounter::Count(const boost::asio::ip::address& address) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->counts.find(canonical(address));
  return it == state_->counts.end() ? 0 : it->second;
}

AddressCounter::Slot::Slot(std::shared_ptr<State> state, boost::asio::ip::address address)
    : state_(std::move(state)), address_(address) {}

AddressCounter::Slot& AddressCounter::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    // Leaves other without a state, so its destructor gives nothing back.
    state_ = std::move(other.state_);
    address_ = other.address_;
  }
  return *this;
}

void AddressCounter::Slot::release() {
  if (!state_) return;
  State& state = *state_;
  {
    std::lock_guard lock(state.mu);
    auto it = state.counts.find(address_);
    if (it != state.counts.end() && --it->second == 0) state.counts.erase(it);
  }
  // Only after the lock is gone: this may be the last reference, and the mutex goes with it.
  state_.reset();
}

}  // namespace holvo::server
