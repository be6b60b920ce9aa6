// Reading a small file whole: configuration files, certificates. A path
// that names something else (a folder, a device, a pipe, a huge log) is
// refused instead of read without end.
#pragma once

#include <cstddef>
#include <string>

#include "util/error.h"

namespace holvo::util {

// The file's bytes, or an error in the system's words: "open P: no such
// file or directory", "read P: is a directory", "P: not a regular file"
// (a device, a pipe), "P: larger than N bytes".
Result<std::string> ReadSmallFile(const std::string& path, std::size_t maxBytes);

}  // namespace holvo::util
