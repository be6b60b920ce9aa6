#include "server/listen.h"

#include "util/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "log/logger.h"
#include "util/format.h"

namespace holvo::server {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

}  // namespace

util::Result<std::vector<std::shared_ptr<tcp::acceptor>>> ListenOnLoops(asio::any_io_executor executor,
                                                                        const tcp::endpoint& endpoint) {
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::vector<asio::any_io_executor> loops = util::ConnectionLoopExecutors();
  if (loops.empty() || executor != util::Executor()) {
    util::Result<tcp::acceptor> one = conn::Listen(asio::make_strand(executor), endpoint);
    if (one.err) return {{}, std::move(one.err)};
    acceptors.push_back(std::make_shared<tcp::acceptor>(std::move(one.value)));
    return {std::move(acceptors), {}};
  }
  // A plain bind first: it fails, as any listener's would, when the port is
  // taken, also by another holvod whose acceptors share it among
  // themselves; and it picks the port when none was asked for.
  tcp::endpoint at;
  {
    util::Result<tcp::acceptor> probe = conn::Listen(executor, endpoint);
    if (probe.err) return {{}, std::move(probe.err)};
    boost::system::error_code ignored;
    at = probe.value.local_endpoint(ignored);
  }
  for (const auto& loop : loops) {
    util::Result<tcp::acceptor> bound = conn::Listen(loop, at, true);
    if (bound.err) return {{}, std::move(bound.err)};
    acceptors.push_back(std::make_shared<tcp::acceptor>(std::move(bound.value)));
  }
  return {std::move(acceptors), {}};
}

namespace {

bool onConnectionLoop(const asio::any_io_executor& executor) {
  for (const auto& loop : util::ConnectionLoopExecutors()) {
    if (loop == executor) return true;
  }
  return false;
}

// Where an accepted connection lives: see AcceptLoop. On a connection
// loop, the loop itself: its one thread runs its handlers one at a time
// as a strand would, without a strand's lock per handler and without the
// heap copy that every copy of a strand's executor costs.
struct Placement {
  bool acceptorOnLoop = false;  // connections stay on the acceptor's loop
  bool loopsRun = false;        // the next connection loop takes them
};

asio::any_io_executor connectionExecutor(const Placement& placement, tcp::acceptor& acceptor,
                                         const asio::any_io_executor& executor) {
  if (placement.acceptorOnLoop) return acceptor.get_executor();
  if (executor != util::Executor()) return asio::make_strand(executor);
  if (placement.loopsRun) return util::ConnectionExecutor();
  return asio::make_strand(util::Executor());
}

}  // namespace

asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, std::shared_ptr<void> keep,
                                 asio::any_io_executor executor, std::function<void(tcp::socket)> onAccept) {
  (void)keep;  // held by the frame until the loop ends
  const Placement placement{onConnectionLoop(acceptor.get_executor()),
                            !util::ConnectionLoopExecutors().empty()};
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(connectionExecutor(placement, acceptor, executor),
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Failures for want of resources (file descriptors, memory) would
      // repeat at once: a short pause keeps the loop from spinning.
      log::Warn("Failed to accept a connection: %s", ec.message());
      asio::steady_timer pause(acceptor.get_executor(), kAcceptRetryPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    onAccept(std::move(socket));
  }
}

}  // namespace holvo::server
