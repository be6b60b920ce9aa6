// holvod's configuration file, read through its command line
// (`holvod -config FILE`) as holvod starts: YAML whose keys are the
// options. Whatever the file holds, holvod either takes it or says why in
// one line and ends with status 1 (2 only for the command line itself,
// which is fixed here).
//
// Input: the file's content.
#include <sstream>
#include <string>

#include "server/options.h"
#include "support/drive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace holvo;
  static const fuzz::ScratchFile file("holvod.conf");
  file.Write(fuzz::Bytes(data, size));
  const std::string& configPath = file.Path();

  std::ostringstream err;
  server::ParsedOptions parsed = server::ParseOptions({"holvod", "-config", configPath}, err);
  const std::string said = err.str();
  if (!parsed.exitStatus) {
    if (!said.empty()) fuzz::Fail("holvod took the file but complained: " + said);
    return 0;
  }
  if (*parsed.exitStatus != 1)
    fuzz::Fail("a configuration file ended holvod with status " + std::to_string(*parsed.exitStatus) + ": " +
               said);
  if (!said.starts_with("holvod: " + configPath) || said.find('\n') != said.size() - 1) {
    fuzz::Fail("not one line naming the file: " + said);
  }
  return 0;
}
