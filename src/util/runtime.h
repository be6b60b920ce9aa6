// The program's event loops. The shared loop carries control, the hubs,
// the views and the controller; the connection loops carry proxied
// connections and visitors. Each loop is run by one thread in the
// programs (some tests run the shared loop on more). Every long-lived
// task is a coroutine on one of them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <vector>

namespace holvo::util {

// The process's io_context. Made on first use; never destroyed.
boost::asio::io_context& IoContext();

// The executor of IoContext(), for co_spawn and new objects.
boost::asio::any_io_executor Executor();

// Starts `threads` threads running IoContext() until the process ends.
// Safe to call more than once; only the first call starts threads.
void StartIoThreads(unsigned threads);

// Connections' own event loops: `loops` io_contexts with one thread each.
// A proxied connection (both legs, its join, its tee and its capture) lives
// on one of them, so its chunks never hop between threads: with one context
// shared by many threads every completion wakes another thread, and the
// wake-ups cost more than the copying. Only the first call starts loops.
void StartConnectionLoops(unsigned loops);
// Stops every connection loop and waits for its thread to end, so that no
// handler runs on them afterwards (while the process tears down what they
// use). Tasks still on them are dropped. Only the first call after the
// loops were started does anything; the loops are not started again.
void StopConnectionLoops();
// What the programs start: one connection loop per core, at least two.
unsigned LoopsPerCore();

// The executors of every connection loop, in order; empty when none was
// started.
std::vector<boost::asio::any_io_executor> ConnectionLoopExecutors();

// The executor of the next connection loop, taken in turn; Executor() when
// no loop was started (tests on the shared context).
boost::asio::any_io_executor ConnectionExecutor();

}  // namespace holvo::util
