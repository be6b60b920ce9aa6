// holvod's command line. Options are -name or --name, with the client's
// parser and rules.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "server/server.h"
#include "util/error.h"

namespace holvo::server {

struct Options {
  ServerConfig config;
  std::string logto = "stdout";
  std::string loglevel = "INFO";
};

struct ParsedOptions {
  Options options;
  // Set when the program ends here: 0 after -h, 2 for a bad option (the
  // message and the usage text are written to errOut).
  std::optional<int> exitStatus;
};

ParsedOptions ParseOptions(const std::vector<std::string>& argv, std::ostream& errOut);

// Where the development certificate and key are looked for: $HOLVOD_TLS_DIR
// when set, else <prefix>/share/holvo/tls beside an installed holvod
// (<prefix>/bin/holvod), else assets/server/tls of the source tree that
// holvod was built from.
std::string DefaultTlsDir();

}  // namespace holvo::server
