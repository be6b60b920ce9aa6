// The asset table behind Asset(): the compressed files generated at build
// time, and the lookup and decompression over a table, which tests also run
// on tables of their own.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace holvo::client::assets::detail {

struct StoredFile {
  std::string_view path;
  std::span<const unsigned char> gzip;  // one gzip member
};

// The built-in table, sorted by path (generated).
std::span<const StoredFile> StoredFiles();

// Decompresses one stored file into a fresh buffer. Errors:
// "Read %q: %v" with path and the decompressor's message.
util::Result<std::string> Gunzip(std::string_view path, std::span<const unsigned char> gzip);

// Asset() over the sorted table files.
util::Result<std::string> Find(std::span<const StoredFile> files, std::string_view name);

}  // namespace holvo::client::assets::detail
