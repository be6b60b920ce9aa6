// Join: splices two connections, copying both ways until one side ends,
// then closes both.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <utility>

#include "conn/conn.h"

namespace holvo::conn {

// Returns the bytes copied from c2 to c, then from c to c2.
boost::asio::awaitable<std::pair<std::int64_t, std::int64_t>> Join(ConnPtr c, ConnPtr c2);

}  // namespace holvo::conn
