/*
 * Owns one shared io_context and a pool of single-threaded ones, and hands out their executors.
 * The shared threads are detached and run until the process ends, while the pool's threads are
 * kept so that StopConnectionLoops can join them. Both start functions act once per process. The
 * pool is filled before its started flag is set, and readers check that flag before they touch the
 * vectors; without a pool, ConnectionExecutor falls back to the shared context.
 */
#include "util/runtime.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <mutex>
#include <thread>
#include <vector>

namespace holvo::util {

boost::asio::io_context& IoContext() {
  // Leaked on purpose: tasks may still run while static destructors do.
  static auto* context = new boost::asio::io_context();
  return *context;
}

boost::asio::any_io_executor Executor() { return IoContext().get_executor(); }

void StartIoThreads(unsigned threads) {
  static std::once_flag once;
  std::call_once(once, [threads] {
    // Without the guard run() would return as soon as the context had no work left.
    static auto guard = boost::asio::make_work_guard(IoContext());
    for (unsigned i = 0; i < (threads ? threads : 1); ++i) {
      // Nothing catches around run(), so an exception that leaves a handler ends the process.
      std::thread([] { IoContext().run(); }).detach();
    }
  });
}

namespace {

// The vectors are filled before started is set and keep their size afterwards, so they are read
// without a lock. started stays true after a stop.
struct ConnectionLoops {
  std::vector<boost::asio::io_context*> contexts;  // leaked on purpose, like IoContext()
  std::vector<std::thread> threads;
  std::mutex stopping;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> started{false};
};

ConnectionLoops& connectionLoops() {
  static auto* loops = new ConnectionLoops();
  return *loops;
}

}  // namespace

void StartConnectionLoops(unsigned loops) {
  static std::once_flag once;
  std::call_once(once, [loops] {
    auto& pool = connectionLoops();
    for (unsigned i = 0; i < (loops ? loops : 1); ++i) {
      auto* context = new boost::asio::io_context(1);  // one thread: no locking inside
      pool.contexts.push_back(context);
      pool.threads.emplace_back([context] {
        // Keeps an idle loop running; stop() ends run() in spite of it.
        auto guard = boost::asio::make_work_guard(*context);
        context->run();
      });
    }
    // Pairs with the acquire loads: whoever reads true also sees the filled vectors.
    pool.started.store(true, std::memory_order_release);
  });
}

void StopConnectionLoops() {
  auto& pool = connectionLoops();
  if (!pool.started.load(std::memory_order_acquire)) return;
  // A second caller waits here until the first has joined the threads, then finds none joinable.
  std::lock_guard lock(pool.stopping);
  // All loops are told to stop before the first join, so they wind down together. This must not
  // run on a connection loop, since a thread cannot join itself.
  for (auto* context : pool.contexts) context->stop();
  for (auto& thread : pool.threads) {
    if (thread.joinable()) thread.join();
  }
}

unsigned LoopsPerCore() {
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count is unknown; that gives 2 as well.
  return n < 2 ? 2 : n;
}

std::vector<boost::asio::any_io_executor> ConnectionLoopExecutors() {
  auto& pool = connectionLoops();
  std::vector<boost::asio::any_io_executor> executors;
  if (!pool.started.load(std::memory_order_acquire)) return executors;
  for (auto* context : pool.contexts) executors.push_back(context->get_executor());
  return executors;
}

boost::asio::any_io_executor ConnectionExecutor() {
  auto& pool = connectionLoops();
  if (!pool.started.load(std::memory_order_acquire)) return Executor();
  // Three loops are taken as 0, 1, 2, 0. At least one loop exists once started is true, so the
  // divisor is not zero.
  std::size_t i = pool.next.fetch_add(1, std::memory_order_relaxed) % pool.contexts.size();
  return pool.contexts[i]->get_executor();
}

}  // namespace holvo::util
