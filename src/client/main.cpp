#include "client/main.h"

#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "client/cli.h"
#include "client/config.h"
#include "client/controller.h"
#include "client/model.h"
#include "client/views/term/headless.h"
#include "client/views/term/view.h"
#include "client/views/web/view.h"
#include "log/logger.h"
#include "util/allocator.h"
#include "util/file_limit.h"
#include "util/id.h"
#include "util/runtime.h"

namespace holvo::client {

namespace {

int fail(const std::string& message) {
  std::cout << message << '\n' << std::flush;
  return 1;
}

// The shared loop carries the controller, the views and the hubs; proxied
// connections run on connection loops of their own. Few threads on the
// shared loop keep its hand-overs from waking thread after thread.
constexpr unsigned kControlThreads = 1;

// Runs the program on a resolved configuration until it shuts down and
// returns the process's exit status. jsonLines: standard output carries
// JSON log records, so the headless lines are written as JSON too.
int runUntilShutdown(const Configuration& config, bool jsonLines) {
  util::KeepFreedMemoryForReuse();
  // Every visitor costs two descriptors; a shell's soft limit (often 1024)
  // would make our own dials fail long before the machine's limit does.
  auto limit = util::RaiseOpenFileLimit();
  if (limit.err) {
    log::Warn("Open file limit not raised: %v", limit.err);
  } else {
    log::Debug("Open file limit: %d", limit.value.soft);
  }
  util::StartIoThreads(kControlThreads);
  util::StartConnectionLoops(util::LoopsPerCore());
  auto ctl = NewController(util::Executor());
  ctl->SetViewMakers(ViewMakers{
      [](std::shared_ptr<mvc::Controller> c, std::string addr) -> std::shared_ptr<mvc::ParentView> {
        return views::web::NewWebView(std::move(c), std::move(addr));
      },
      [](std::shared_ptr<mvc::Controller> c) { return views::term::NewTermView(std::move(c)); },
      [jsonLines](std::shared_ptr<mvc::Controller> c, std::shared_ptr<mvc::ParentView> web) -> mvc::ViewPtr {
        auto lines = views::term::HeadlessView::New(std::move(c), views::term::StdoutLines(jsonLines));
        if (auto inspector = std::dynamic_pointer_cast<views::web::WebView>(web)) {
          std::weak_ptr<views::term::HeadlessView> weak = lines;
          inspector->WhenListening([weak](const std::string& url) {
            if (auto v = weak.lock()) v->InspectorListening(url);
          });
        }
        return lines;
      },
  });
  // A model that cannot be built (certificates, server address) stops the
  // program before any view is shown.
  util::Result<std::shared_ptr<ClientModel>> model = NewClientModel(config, ctl);
  if (model.err) return fail(model.err.Message());
  ctl->SetModel(model.value);

  std::promise<void> finished;
  boost::asio::co_spawn(util::Executor(), ctl->Run(config), [&finished](std::exception_ptr) { finished.set_value(); });
  finished.get_future().wait();
  // Tasks still running end with the process: leave without running static
  // destructors (OpenSSL's among them) under threads that still use them.
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

int Main(int argc, char** argv) {
  util::Result<Options> opts = ParseArgs(argc, argv);
  if (opts.err) return fail(opts.err.Message());

  log::LogTo(opts.value.logto, opts.value.loglevel, opts.value.logformat);

  util::Result<Configuration> config = LoadConfiguration(opts.value);
  if (config.err) return fail(config.err.Message());

  util::Result<std::int64_t> seed = util::RandomSeed();
  if (seed.err) {
    std::cout << "Couldn't securely seed the random number generator!" << std::flush;
    return 1;
  }
  util::Seed(seed.value);

  return runUntilShutdown(config.value,
                          opts.value.logformat == log::LineFormat::Json && opts.value.logto == "stdout");
}

}  // namespace holvo::client
