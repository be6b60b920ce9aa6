// The snapshots of captured transactions that a listener of a capture's
// hub gets, in batches of any size: the first n, or fewer if the hub
// ends first.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "proto/http_txn.h"

namespace holvo::test {

template <class Listener>
boost::asio::awaitable<std::vector<proto::HttpTxnPtr>> ReceiveSnapshots(const Listener& listener, std::size_t n) {
  std::vector<proto::HttpTxnPtr> got;
  while (got.size() < n) {
    auto [ec, batch] = co_await listener->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec || !batch) break;
    got.insert(got.end(), batch->begin(), batch->end());
  }
  co_return got;
}

}  // namespace holvo::test
