/*
 * Joins the release constants with a dot, starting from a std::string because two char pointers
 * cannot be added.
 */
#include "version/version.h"

namespace holvo::version {

std::string MajorMinor() { return std::string(kMajor) + "." + kMinor; }

}  // namespace holvo::version
