#include "util/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <mutex>
#include <thread>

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
    static auto guard = boost::asio::make_work_guard(IoContext());
    for (unsigned i = 0; i < (threads ? threads : 1); ++i) {
      std::thread([] { IoContext().run(); }).detach();
    }
  });
}

}  // namespace holvo::util
