// How fast the registry hands out tunnels as it fills: clients of 32
// tunnels each claim random subdomains until the registry holds the
// target, and the rate of claims is printed for each stretch, together
// with the time one Lookup (a visitor's routing) takes at that size.
//
//   registry_bench [tunnels=20000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "server/registry.h"
#include "server/secret.h"

using namespace holvo::server;
using Clock = std::chrono::steady_clock;

namespace {

struct Link : ControlLink {
  void RequestProxy() override {}
  void Close() override {}
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t target = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  Settings settings;
  Registry registry(settings, PublicPorts{"localhost", 80, 443}, false);
  std::vector<std::shared_ptr<Link>> links;
  std::vector<std::string> urls;
  std::shared_ptr<Client> client;
  std::size_t held = 0, stretch = target / 10 ? target / 10 : 1;
  std::printf("tunnels held\tclaims/s in the stretch\tlookup (ns)\n");
  auto since = Clock::now();
  std::size_t stretchStart = 0;
  while (held < target) {
    if (held % settings.maxTunnelsPerClient == 0) {
      links.push_back(std::make_shared<Link>());
      client = registry.Attach("", Digest(""), links.back(), Clock::now()).client;
    }
    auto claims = registry.ClaimHost(client, {"http"}, "", std::to_string(held), "");
    if (!claims[0].error.empty()) {
      std::fprintf(stderr, "claim failed: %s\n", claims[0].error.c_str());
      return 1;
    }
    urls.push_back(claims[0].url);
    ++held;
    if (held - stretchStart == stretch || held == target) {
      double seconds = std::chrono::duration<double>(Clock::now() - since).count();
      auto before = Clock::now();
      constexpr int kLookups = 10000;
      std::size_t found = 0;
      for (int i = 0; i < kLookups; ++i) found += registry.Lookup(urls[(i * 7919) % urls.size()]).has_value();
      double lookupNs = std::chrono::duration<double, std::nano>(Clock::now() - before).count() / kLookups;
      if (found != kLookups) return 1;
      std::printf("%zu\t%.0f\t%.0f\n", held, static_cast<double>(held - stretchStart) / seconds, lookupNs);
      stretchStart = held;
      since = Clock::now();
    }
  }
  return 0;
}
