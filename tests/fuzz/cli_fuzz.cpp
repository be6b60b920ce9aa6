// The command lines of holvo and holvod: options, commands and their
// arguments, through the shared option parser.
//
// Input: the arguments after the program's name, each ended by a NUL byte
// (the last one need not be).
#include <sstream>
#include <string>
#include <vector>

#include "client/cli.h"
#include "client/config.h"
#include "server/options.h"
#include "support/drive.h"

namespace {

// Enough for any command line a user types; longer inputs add nothing.
constexpr std::size_t kMaxArguments = 64;

std::vector<std::string> argumentsOf(std::string_view program, std::string_view bytes) {
  std::vector<std::string> argv{std::string(program)};
  while (!bytes.empty() && argv.size() <= kMaxArguments) {
    std::size_t end = bytes.find('\0');
    argv.emplace_back(bytes.substr(0, end));
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return argv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace holvo;
  std::string_view bytes = fuzz::Bytes(data, size);
  {
    std::ostringstream out, err;
    client::ParsedArgs parsed = client::ParseCommandLine(argumentsOf("holvo", bytes), out, err);
    bool answered = parsed.exitStatus.has_value();
    if (!answered && !parsed.err && parsed.options.command.empty()) fuzz::Fail("holvo parsed a command line to no command");
    if (!answered && !parsed.err) {
      // The command and its arguments as loading meets them, beside an
      // empty configuration file and without probing the machine's ports.
      client::Options opts = parsed.options;
      opts.config = "/dev/null";
      opts.inspectaddr = "disabled";
      opts.given.insert("inspectaddr");
      std::ostringstream listed;
      (void)client::ResolveConfiguration(opts, listed);
    }
  }
  {
    std::ostringstream err;
    (void)server::ParseOptions(argumentsOf("holvod", bytes), err);
  }
  return 0;
}
