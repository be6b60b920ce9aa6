/*
 * Turns the argument vector into Options, or into an outcome that is already settled.
 * ParseCommandLine registers the options on a flag set, parses, copies the values out, and then
 * reads the first positional argument as a command or as a local address. Its result carries an
 * exit status, an error, or neither, in which case the options are ready for use. UsageText
 * registers the same options against a string stream, so its text matches what help prints, and
 * ParseArgs binds the parsing to the process's own streams and exits when a status is set.
 */
#include "client/cli.h"

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "util/flags.h"
#include "util/format.h"
#include "version/version.h"

namespace holvo::client {
namespace {

constexpr const char* kUsageTrailer =
    "\n"
    "Examples:\n"
    "\tholvo 80\n"
    "\tholvo -subdomain=example 8080\n"
    "\tholvo -proto=tcp 22\n"
    "\tholvo -hostname=\"example.com\" -httpauth=\"user:password\" 10.0.0.1\n"
    "\n"
    "\n"
    "Advanced usage: holvo [OPTIONS] <command> [command args] [...]\n"
    "Commands:\n";

// The command forms, typo included, as users have always seen them.
constexpr const char* kCommands[][2] = {
    {"holvo start [tunnel] [...]", "Start tunnels by name from config file"},
    {"hovlo start-all", "Start all tunnels defined in config file"},
    {"holvo list", "List tunnel names from config file"},
    {"holvo help", "Print help"},
    {"holvo version", "Print holvo version"},
};

constexpr const char* kCommandExamples =
    "\n"
    "Examples:\n"
    "\tholvo start www api blog pubsub\n"
    "\tholvo -log=stdout -config=holvo.yml start ssh\n"
    "\tholvo start-all\n"
    "\tholvo version\n"
    "\n";

// The option values live in the flag set; they are copied into Options
// after a successful parse.
struct Values {
  std::string *config, *logto, *loglevel, *logformat, *authtoken, *httpauth, *hostname, *protocol, *subdomain;
  std::string *inspectaddr, *serveraddr, *tlsClientCrt, *tlsClientKey;
  bool *inspectpublic, *tls;
};

// The returned pointers refer to storage inside `flags` and hold the defaults until Parse has run.
// They must be read while that flag set is alive.
Values defineOptions(util::FlagSet& flags) {
  Values v{};
  v.config = &flags.String("config", "", "Path to holvo configuration file. (default: $HOME/.holvo)");
  v.logto = &flags.String("log", "none", "Write log messages to this file. 'stdout' and 'none' have special meanings");
  v.loglevel = &flags.String("log-level", "DEBUG", "The level of messages to log. One of: DEBUG, INFO, WARNING, ERROR");
  v.logformat = &flags.String("log-format", "text", "The form of log lines: text, or json (one object per line)");
  v.authtoken = &flags.String("authtoken", "", "Authentication token for identifying an holvo account");
  v.httpauth =
      &flags.String("httpauth", "", "username:password HTTP basic auth creds protecting the public tunnel endpoint");
  v.subdomain = &flags.String("subdomain", "", "Request a custom subdomain from the holvo server. (HTTP only)");
  v.hostname = &flags.String("hostname", "",
                             "Request a custom hostname from the holvo server. (HTTP only) (requires CNAME of your DNS)");
  v.protocol = &flags.String("proto", "http+https", "The protocol of the traffic over the tunnel (http+https|https|tcp)");
  v.tls = &flags.Bool("tls", false, "Use dial for tls port");
  v.tlsClientCrt = &flags.String("tlsClientCrt", "", "Path to a TLS Client CRT file if server requires");
  v.tlsClientKey = &flags.String("tlsClientKey", "", "Path to a TLS Client Key file if server requires");
  v.serveraddr = &flags.String("serveraddr", kDefaultServerAddr, "The addr for server");
  v.inspectaddr = &flags.String("inspectaddr", "127.0.0.1:4040", "The addr for inspect requests");
  v.inspectpublic = &flags.Bool("inspectpublic", false, "Should export inspector to public access");
  return v;
}

// PrintDefaults takes no stream, so `flags` must already be directed at `out` through SetOutput.
// Otherwise the option list would part from the text around it.
void writeUsage(std::ostream& out, const std::string& program, const util::FlagSet& flags) {
  out << util::Sprintf("Usage: %s [OPTIONS] <local port or address>\nOptions:\n", program);
  flags.PrintDefaults();
  std::string trailer = kUsageTrailer;
  // The form is padded to 30 columns so that the descriptions line up: "holvo list" has 10
  // characters and gets 20 spaces.
  for (const auto& [form, description] : kCommands) trailer += util::Sprintf("\t%-30s%s\n", form, description);
  trailer += kCommandExamples;
  out << trailer << std::flush;
}

}  // namespace

std::string UsageText(const std::string& program) {
  std::ostringstream out;
  util::FlagSet flags(program);
  flags.SetOutput(out);
  defineOptions(flags);
  writeUsage(out, program, flags);
  return out.str();
}

ParsedArgs ParseCommandLine(const std::vector<std::string>& argv, std::ostream& out, std::ostream& errOut) {
  ParsedArgs result;
  const std::string program = argv.empty() ? std::string("holvo") : argv.front();

  util::FlagSet flags(program);
  flags.SetOutput(errOut);
  // The hook captures by reference and reads `flags` only when it is called, so it may be set
  // before the options are defined. They must be defined before Parse, or the usage text would
  // list none.
  flags.SetUsage([&] { writeUsage(errOut, program, flags); });
  Values v = defineOptions(flags);

  std::vector<std::string> arguments;
  // The guard matters because begin() + 1 on an empty vector is undefined; an empty argv simply
  // parses as no arguments.
  if (!argv.empty()) arguments.assign(argv.begin() + 1, argv.end());
  if (util::Error err = flags.Parse(arguments)) {
    // The parser has written the line and the usage text; -h and -help
    // end the same way as a bad option.
    result.exitStatus = 2;
    return result;
  }

  Options& o = result.options;
  o.config = *v.config;
  o.logto = *v.logto;
  o.loglevel = *v.loglevel;
  // An unknown format ends parsing with an error and no exit status, leaving the options after
  // this point at their defaults.
  std::optional<log::LineFormat> format = log::ParseLineFormat(*v.logformat);
  if (!format) {
    result.err = util::Errorf("Invalid log format %q: one of text, json", *v.logformat);
    return result;
  }
  o.logformat = *format;
  o.authtoken = *v.authtoken;
  o.httpauth = *v.httpauth;
  o.hostname = *v.hostname;
  o.protocol = *v.protocol;
  o.subdomain = *v.subdomain;
  o.inspectaddr = *v.inspectaddr;
  o.serveraddr = *v.serveraddr;
  o.inspectpublic = *v.inspectpublic;
  o.tls = *v.tls;
  o.tlsClientCrt = *v.tlsClientCrt;
  o.tlsClientKey = *v.tlsClientKey;
  // Comparing values could not replace this set: -serveraddr=localhost:4443 equals the default,
  // yet it has to win over the file.
  o.given = flags.Given();

  const std::vector<std::string>& positional = flags.Args();
  o.command = positional.empty() ? std::string() : positional.front();

  // This covers both no positional argument and a first one that is an empty string.
  if (o.command.empty()) {
    result.err = util::Error(
        "Error: Specify a local port to tunnel to, or an holvo command.\n\n"
        "Example: To expose port 80, run 'holvo 80'");
  } else if (o.command == "help") {
    // Asking for help by command is a success with status 0, while -h ends above with status 2;
    // both write to `errOut`.
    writeUsage(errOut, program, flags);
    result.exitStatus = 0;
  } else if (o.command == "version") {
    out << version::MajorMinor() << '\n' << std::flush;
    result.exitStatus = 0;
  } else if (o.command == "list" || o.command == "start" || o.command == "start-all") {
    // Skipping the first element is valid here because a non-empty command implies at least one
    // positional argument.
    o.args.assign(positional.begin() + 1, positional.end());
  } else {
    if (positional.size() > 1) {
      result.err = util::Errorf("You may only specify one port to tunnel to on the command line, got %d: %v",
                                positional.size(), positional);
    } else {
      // `holvo 80` becomes command "default" with args {"80"}. The word "default" typed by the
      // user gets here too and is treated as an address, not as a command.
      o.command = "default";
      o.args = positional;
    }
  }
  return result;
}

util::Result<Options> ParseArgs(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  ParsedArgs parsed = ParseCommandLine(arguments, std::cout, std::cerr);
  // An exit status never comes together with an error, and std::exit does not return, so the
  // caller sees only options or an error.
  if (parsed.exitStatus) {
    std::cout.flush();
    std::cerr.flush();
    std::exit(*parsed.exitStatus);
  }
  return {std::move(parsed.options), std::move(parsed.err)};
}

}  // namespace holvo::client
