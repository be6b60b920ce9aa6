// A connection used from a loop other than its own: each operation runs
// on the connection's executor and its result comes back to the caller's.
// For the one join whose two sides can neither of them change loops (two
// streams of two multiplexed connections): each read and each write costs
// a hop between threads each way, which a connection that can move
// spares.
#pragma once

#include "conn/conn.h"

namespace holvo::conn {

// inner keeps its executor; the returned connection reports `loop` as its
// own, so that it joins there with connections of that loop.
ConnPtr BridgeToLoop(ConnPtr inner, boost::asio::any_io_executor loop);

}  // namespace holvo::conn
