// Where a visitor and the connection that serves it (a proxy connection or
// a stream of a multiplexed connection) are joined: on one connection
// loop, so that the join's chunks, the tee and the capture never hop
// between threads. This is the one place that moves a connection between
// loops for a visitor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <optional>

#include "conn/conn.h"

namespace holvo::server {

// Brings visitor and served onto one executor and returns it. The loop is
// the visitor's: its thread is awake, having just read the visitor's first
// bytes, while the spare's would have to be woken for StartProxy, and under
// load that wake-up alone costs more than the rest of the first byte. So
// served moves to the visitor. A stream cannot leave its multiplexed
// connection's loop: then the visitor moves to it. Nothing moves when both
// are already on one executor. Empty when neither can move; both are left
// as they were.
//
// Call it on the visitor's executor, with no operation outstanding on
// either connection.
std::optional<boost::asio::any_io_executor> JoinLoop(const conn::ConnPtr& visitor,
                                                     const conn::ConnPtr& served);

// Brings c to loop ahead of a join with something that cannot leave it (a
// stream): true when c is there already or moved; false, and c is left
// where it was, when c cannot move (it is itself a stream, forwarded by
// another node). Call it on c's executor, with no operation outstanding.
bool MoveToLoop(const conn::ConnPtr& c, const boost::asio::any_io_executor& loop);

}  // namespace holvo::server
