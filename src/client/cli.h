// The command line: options, commands and the usage text.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace holvo::client {

// The built-in server address: a local holvod. Users point server_addr at
// their own server.
inline constexpr const char* kDefaultServerAddr = "localhost:4443";

struct Options {
  std::string config;
  std::string logto = "none";
  std::string loglevel = "DEBUG";
  std::string authtoken;
  std::string httpauth;
  std::string hostname;
  std::string protocol = "http+https";
  std::string subdomain;
  std::string command;
  std::string inspectaddr = "127.0.0.1:4040";
  std::string serveraddr = kDefaultServerAddr;
  bool inspectpublic = false;
  bool tls = false;
  std::string tlsClientCrt;
  std::string tlsClientKey;
  std::vector<std::string> args;
};

// Parses argv (argv[0] names the program in the usage text). help, version,
// -h and option errors print and end the process here.
util::Result<Options> ParseArgs(int argc, char** argv);

}  // namespace holvo::client
