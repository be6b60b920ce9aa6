#include "client/main.h"

#include <iostream>

#include "client/cli.h"
#include "client/config.h"
#include "log/logger.h"
#include "util/id.h"

namespace holvo::client {

// Runs the program on a resolved configuration until it shuts down and
// returns the process's exit status.
static int runUntilShutdown(const Configuration&) {
  return 0;  // The controller is started here once it exists.
}

namespace {

int fail(const std::string& message) {
  std::cout << message << '\n' << std::flush;
  return 1;
}

}  // namespace

int Main(int argc, char** argv) {
  util::Result<Options> opts = ParseArgs(argc, argv);
  if (opts.err) return fail(opts.err.Message());

  log::LogTo(opts.value.logto, opts.value.loglevel);

  util::Result<Configuration> config = LoadConfiguration(opts.value);
  if (config.err) return fail(config.err.Message());

  util::Result<std::int64_t> seed = util::RandomSeed();
  if (seed.err) {
    std::cout << "Couldn't securely seed the random number generator!" << std::flush;
    return 1;
  }
  util::Seed(seed.value);

  return runUntilShutdown(config.value);
}

}  // namespace holvo::client
