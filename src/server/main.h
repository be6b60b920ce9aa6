// holvod's entry: parses the command line, opens the log, starts the
// server and serves until SIGINT or SIGTERM; SIGHUP reloads the
// certificate and key.
#pragma once

namespace holvo::server {

// Runs the whole program; returns the process's exit status: 0 after a
// signal or -h, 1 when the server cannot start, 2 for a bad option.
int Main(int argc, char** argv);

}  // namespace holvo::server
