#include "client/main.h"

#include "version/version.h"

#include <cstdio>

namespace holvo::client {

int Main(int, char**) {
  std::printf("%s\n", version::MajorMinor().c_str());
  return 0;
}

}  // namespace holvo::client
