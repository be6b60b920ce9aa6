// AddressCounter: how many of something each source address holds, with
// a bound per address, so that one host cannot take what everyone shares
// (descriptors, memory, sessions). A Slot holds one unit until it goes.
// Safe from any thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

namespace holvo::server {

class AddressCounter {
 public:
  struct State;

  explicit AddressCounter(std::size_t limit);

  // One unit for address while the slot lives; empty when the address
  // holds its limit already.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { release(); }
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class AddressCounter;
    Slot(std::shared_ptr<State> state, boost::asio::ip::address address);
    void release();
    std::shared_ptr<State> state_;
    boost::asio::ip::address address_;
  };

  Slot Take(const boost::asio::ip::address& address);
  std::size_t Count(const boost::asio::ip::address& address) const;

 private:
  // An IPv4 peer on a dual-stack socket shows as ::ffff:a.b.c.d; counted
  // as a.b.c.d.
  static boost::asio::ip::address canonical(const boost::asio::ip::address& address);

  std::shared_ptr<State> state_;  // shared with the slots, which may outlive the counter
  const std::size_t limit_;
};

struct AddressCounter::State {
  std::mutex mu;
  std::map<boost::asio::ip::address, std::size_t> counts;
};

}  // namespace holvo::server
