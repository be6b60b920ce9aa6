// Release and protocol versions of holvo.
#pragma once

#include <string>

namespace holvo::version {

// Sent as Auth.Version: the control protocol's version.
inline constexpr const char* kProto = "2";
inline constexpr const char* kMajor = "3";
inline constexpr const char* kMinor = "0";

// "3.0": what `holvo version` prints and the client reports as its version.
std::string MajorMinor();

}  // namespace holvo::version
