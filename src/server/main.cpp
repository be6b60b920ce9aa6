#include "server/main.h"

#include <csignal>
#include <future>
#include <iostream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <vector>

#include "conn/dial.h"
#include "log/logger.h"
#include "server/cert_reload.h"
#include "server/metrics_server.h"
#include "server/options.h"
#include "server/server.h"
#include "util/allocator.h"
#include "util/file_limit.h"
#include "util/id.h"
#include "util/runtime.h"
#include "version/version.h"

namespace holvo::server {
namespace asio = boost::asio;

namespace {

constexpr unsigned kControlThreads = 1;

std::string describe(const asio::ip::tcp::endpoint& endpoint) {
  return endpoint.port() == 0 ? std::string("off") : conn::EndpointString(endpoint);
}

}  // namespace

int Main(int argc, char** argv) {
  ParsedOptions parsed = ParseOptions(std::vector<std::string>(argv, argv + argc), std::cerr);
  if (parsed.exitStatus) return *parsed.exitStatus;
  const Options& options = parsed.options;

  log::LogTo(options.logto, options.loglevel, options.logformat);
  util::Result<std::int64_t> seed = util::RandomSeed();
  if (seed.err) {
    std::cerr << "holvod: couldn't securely seed the random number generator: " << seed.err.Message() << '\n';
    return 1;
  }
  util::Seed(seed.value);
  // Writes to a peer that is gone fail with an error instead of a signal.
  std::signal(SIGPIPE, SIG_IGN);

  // One descriptor per connection leg: the soft limit a shell hands down
  // would cap the visitors long before the machine does.
  util::Result<util::FileLimit> files = util::RaiseOpenFileLimit();

  util::KeepFreedMemoryForReuse();
  util::StartConnectionLoops(util::LoopsPerCore());
  std::shared_ptr<MetricsServer> metrics;
  if (!options.metricsAddr.empty()) {
    util::Result<std::shared_ptr<MetricsServer>> bound = MetricsServer::Listen(util::Executor(), options.metricsAddr);
    if (bound.err) {
      std::cerr << "holvod: " << bound.err.Message() << '\n';
      return 1;
    }
    metrics = std::move(bound.value);
  }
  util::Result<std::shared_ptr<Server>> server = Server::Start(util::Executor(), options.config);
  if (server.err) {
    std::cerr << "holvod: " << server.err.Message() << '\n';
    return 1;
  }
  if (metrics) {
    metrics->Serve([ctx = server.value->Context()] { return RenderMetrics(ctx->metrics, ctx->registry); });
  }
  CertificateReloader reloader(util::IoContext(), server.value->Context()->tls);
  std::promise<int> stop;
  asio::signal_set signals(util::IoContext(), SIGINT, SIGTERM);
  signals.async_wait([&stop](boost::system::error_code ec, int signal) { stop.set_value(ec ? 0 : signal); });
  // Our own threads rather than detached ones: they are joined before the
  // process ends, so that no handler runs while the libraries' exit
  // handlers tear their state down.
  auto work = asio::make_work_guard(util::IoContext());
  std::vector<std::thread> threads;
  // The shared loop only accepts, routes and serves control connections;
  // visitors and proxy connections run on their own loops, so one thread
  // here spares hand-overs between threads.
  for (unsigned i = 0; i < kControlThreads; ++i) threads.emplace_back([] { util::IoContext().run(); });
  int signal = 0;
  util::Error joined = asio::co_spawn(util::IoContext(), server.value->JoinCluster(), asio::use_future).get();
  if (joined) {
    std::cerr << "holvod: " << joined.Message() << '\n';
    signal = -1;
  } else {
    if (options.config.cluster.Enabled()) {
      log::Info("Joined the cluster as node %s", options.config.cluster.nodeAddr);
    }
    // Said once holvod serves (a node of a cluster serves once it has
    // joined), so that a start-up error stays one line.
    log::Info("holvod %s listening: tunnels on %s, http on %s, https on %s, metrics on %s, domain %s",
              version::MajorMinor(), describe(server.value->TunnelEndpoint()),
              describe(server.value->HttpEndpoint()), describe(server.value->HttpsEndpoint()),
              metrics ? describe(metrics->Endpoint()) : std::string("off"), options.config.domain);
    if (files.err) {
      log::Warn("Could not raise the limit of open files: %s", files.err.Message());
    } else {
      log::Info("Open files limit: %d (hard limit %d)", files.value.soft, files.value.hard);
    }
    signal = stop.get_future().get();
    log::Info("Shutting down on signal %d", signal);
  }
  server.value->Stop();
  asio::co_spawn(util::IoContext(), server.value->LeaveCluster(), asio::use_future).get();
  if (metrics) metrics->Stop();
  util::IoContext().stop();
  for (auto& t : threads) t.join();
  util::StopConnectionLoops();
  log::RemoveFilter("log");  // writes what is queued
  return signal < 0 ? 1 : 0;
}

}  // namespace holvo::server
