// holvod's command line. Options are -name or --name, with the client's
// parser and rules.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "log/logger.h"
#include "server/server.h"
#include "util/error.h"

namespace holvo::server {

struct Options {
  ServerConfig config;
  std::string logto = "stdout";
  std::string loglevel = "INFO";
  log::LineFormat logformat = log::LineFormat::Text;
  std::string metricsAddr;  // empty: no metrics
};

struct ParsedOptions {
  Options options;
  // Set when the program ends here: 0 after -h, 2 for a bad option (the
  // message and the usage text are written to errOut), 1 for a
  // configuration file that cannot be read or holds a mistake (one line).
  std::optional<int> exitStatus;
};

ParsedOptions ParseOptions(const std::vector<std::string>& argv, std::ostream& errOut);

// Where the default certificate and key (dev.crt, dev.key) are read from:
// $HOLVOD_TLS_DIR; empty when it is not set, for the development
// certificate built into holvod.
std::string DefaultTlsDir();

}  // namespace holvo::server
