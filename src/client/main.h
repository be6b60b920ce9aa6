// The client's entry: parses the command line, opens the log, loads the
// configuration, seeds the generator and runs the controller until shutdown.
#pragma once

namespace holvo::client {

// Runs the whole program; returns the process's exit status.
int Main(int argc, char** argv);

}  // namespace holvo::client
