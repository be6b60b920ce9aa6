// The process-wide event loop: one io_context run by a small pool of
// threads. Every long-lived task of the program is a coroutine on it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace holvo::util {

// The process's io_context. Made on first use; never destroyed.
boost::asio::io_context& IoContext();

// The executor of IoContext(), for co_spawn and new objects.
boost::asio::any_io_executor Executor();

// Starts `threads` threads running IoContext() until the process ends.
// Safe to call more than once; only the first call starts threads.
void StartIoThreads(unsigned threads);

}  // namespace holvo::util
