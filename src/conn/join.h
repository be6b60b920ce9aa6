// Join: splices two connections, copying both ways until one side ends,
// then closes both. When a side failed (a reset, a TLS stream cut without
// its close alert) both are aborted instead, so that the far peer sees a
// failure too and never takes a cut stream for a complete one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <utility>

#include "conn/conn.h"

namespace holvo::conn {

// Returns the bytes copied from c2 to c, then from c to c2.
boost::asio::awaitable<std::pair<std::int64_t, std::int64_t>> Join(ConnPtr c, ConnPtr c2);

// One direction of a join: copies from `from` to `to` until from's input
// ends or a read or write fails; returns the bytes written and the
// failure, if any (none at the end of input). A 64 KiB buffer is held only
// while data flows: taken when from becomes readable, kept while reads
// find more waiting, given back before waiting again.
boost::asio::awaitable<IoResult> Copy(Conn& from, Conn& to);

}  // namespace holvo::conn
