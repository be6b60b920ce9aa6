// The command line: options, commands and the usage text.
#pragma once

#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "log/logger.h"
#include "util/error.h"

namespace holvo::client {

// The built-in server address: a local holvod. Users point server_addr at
// their own server.
inline constexpr const char* kDefaultServerAddr = "localhost:4443";

struct Options {
  std::string config;
  std::string logto = "none";
  std::string loglevel = "DEBUG";
  log::LineFormat logformat = log::LineFormat::Text;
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
  // Names of the options written on the command line ("serveraddr", ...):
  // the shown defaults of -serveraddr and -inspectaddr must not override
  // the configuration file.
  std::set<std::string> given;
};

// What parsing the command line came to: options to go on with, an error
// for Main to print (status 1), or an exit status for a command or an
// option error that has already been answered.
struct ParsedArgs {
  Options options;
  util::Error err;
  std::optional<int> exitStatus;
};

// Parses argv (argv[0] names the program in the usage text), writing the
// version to `out` and usage texts and option errors to `errOut`.
ParsedArgs ParseCommandLine(const std::vector<std::string>& argv, std::ostream& out, std::ostream& errOut);

// The usage text for a program invoked as `program`.
std::string UsageText(const std::string& program);

// ParseCommandLine on the process's arguments and streams: help, version,
// -h and option errors end the process here.
util::Result<Options> ParseArgs(int argc, char** argv);

}  // namespace holvo::client
