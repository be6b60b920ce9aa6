#include "client/assets/store.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>

#include "util/format.h"

namespace holvo::client::assets::detail {
namespace {

// A gzip member ends with the size of its content modulo 2^32; a good first
// guess for the buffer, capped so that a damaged trailer cannot make us
// reserve gigabytes.
std::size_t sizeHint(std::span<const unsigned char> gzip) {
  constexpr std::size_t kMaxHint = std::size_t{64} << 20;
  if (gzip.size() < 18) return 0;
  const unsigned char* t = gzip.data() + gzip.size() - 4;
  std::uint32_t n = t[0] | (t[1] << 8) | (t[2] << 16) | (std::uint32_t{t[3]} << 24);
  return std::min<std::size_t>(n, kMaxHint);
}

util::Error readError(std::string_view path, std::string_view why) {
  return util::Errorf("Read %q: %v", path, util::Error(std::string(why)));
}

}  // namespace

util::Result<std::string> Gunzip(std::string_view path, std::span<const unsigned char> gzip) {
  z_stream zs{};
  // 16 + MAX_WBITS: a gzip wrapper (header and CRC-32 trailer), not zlib's.
  int rc = inflateInit2(&zs, 16 + MAX_WBITS);
  if (rc != Z_OK) return {{}, readError(path, zError(rc))};
  zs.next_in = const_cast<Bytef*>(gzip.data());
  zs.avail_in = static_cast<uInt>(gzip.size());

  std::string out(std::max<std::size_t>(sizeHint(gzip), 1024), '\0');
  std::size_t used = 0;
  util::Error err;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(out.size() - used);
    rc = inflate(&zs, Z_NO_FLUSH);
    used = out.size() - zs.avail_out;
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      // Concatenated members form one gzip file; whatever follows must be
      // another member.
      inflateReset(&zs);
      continue;
    }
    if (rc == Z_OK || (rc == Z_BUF_ERROR && zs.avail_out == 0)) continue;
    err = readError(path, rc == Z_BUF_ERROR ? "unexpected EOF" : zs.msg ? zs.msg : zError(rc));
    break;
  }
  int endRc = inflateEnd(&zs);
  if (err) return {{}, err};
  if (endRc != Z_OK) return {{}, util::Error(zError(endRc))};
  out.resize(used);
  return {std::move(out), {}};
}

util::Result<std::string> Find(std::span<const StoredFile> files, std::string_view name) {
  std::string key(name);
  std::replace(key.begin(), key.end(), '\\', '/');
  auto it = std::find_if(files.begin(), files.end(), [&](const StoredFile& f) { return f.path == key; });
  if (it == files.end()) return {{}, util::Errorf("Asset %s not found", name)};
  auto loaded = Gunzip(it->path, it->gzip);
  if (loaded.err) return {{}, util::Errorf("Asset %s can't read by error: %v", name, loaded.err)};
  return loaded;
}

}  // namespace holvo::client::assets::detail
