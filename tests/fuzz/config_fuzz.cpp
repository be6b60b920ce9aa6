// holvo's configuration file: the YAML document (or a bare auth token),
// read, checked and merged with the command line as holvo starts. The
// inspect address is given as "disabled" on the command line, so that
// loading never probes the machine's ports.
//
// Input: the file's content.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "client/cli.h"
#include "client/config.h"
#include "conn/address.h"
#include "support/drive.h"

namespace {

const holvo::fuzz::ScratchFile& configFile() {
  static const holvo::fuzz::ScratchFile file("holvo.yml");
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  unsetenv("http_proxy");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace holvo;
  configFile().Write(fuzz::Bytes(data, size));

  for (const char* command : {"start-all", "list"}) {
    client::Options opts;
    opts.config = configFile().Path();
    opts.command = command;
    opts.inspectaddr = "disabled";
    opts.given = {"inspectaddr"};
    std::ostringstream out;
    client::LoadedConfiguration loaded = client::ResolveConfiguration(opts, out);
    if (loaded.err) continue;
    // What loading accepts is what the rest of holvo relies on.
    for (const auto& [name, tunnel] : loaded.config.Tunnels) {
      if (tunnel.Protocols.empty()) fuzz::Fail("tunnel " + name + " was accepted without a protocol");
      // A tunnel named "" asks for a random subdomain; any other name is its host.
      if (!name.empty() && tunnel.Hostname.empty() && tunnel.Subdomain.empty()) {
        fuzz::Fail("tunnel " + name + " has no host");
      }
      for (const auto& [protocol, addr] : tunnel.Protocols) {
        if (client::validateProtocol(protocol, name)) fuzz::Fail("tunnel " + name + " kept protocol " + protocol);
        std::string host, port;
        if (conn::SplitHostPort(addr, host, port)) fuzz::Fail("tunnel " + name + " kept address " + addr);
      }
    }
  }
  return 0;
}
