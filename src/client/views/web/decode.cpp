/*
 * Unpacks gzip and deflate bodies with zlib, up to a limit. DecodableEncoding() reduces the header
 * to a name that DecodeContent() accepts, and DecodeContent() turns it into the window bits that
 * tell zlib which wrapper to expect. Whatever was unpacked before a limit, a break or an early end
 * is kept and marked as truncated.
 */
#include "client/views/web/decode.h"
#include "util/text.h"

#include <zlib.h>

namespace holvo::client::views::web {

namespace {

struct Inflated {
  std::string bytes;
  bool complete = false;  // the stream's end was reached
  bool headerOk = true;   // the first bytes were understood
};

Inflated inflateWith(int windowBits, std::string_view in, std::size_t limit) {
  Inflated out;
  z_stream z{};
  if (inflateInit2(&z, windowBits) != Z_OK) {
    out.headerOk = false;
    return out;
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char chunk[16 * 1024];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    int rc = inflate(&z, Z_NO_FLUSH);
    std::size_t got = sizeof chunk - z.avail_out;
    // Never wraps, as no more than room is ever appended. With a limit of 20000, the first full
    // chunk leaves room for 3616; a second full one is cut to that and ends the loop with complete
    // still false.
    std::size_t room = limit - out.bytes.size();
    out.bytes.append(chunk, std::min(got, room));
    if (got > room) break;
    if (rc == Z_STREAM_END) {
      // Members of a gzip stream may follow one another.
      if (z.avail_in > 0 && windowBits > MAX_WBITS && inflateReset(&z) == Z_OK) continue;
      out.complete = true;
      break;
    }
    // Failing before any output suggests the wrong wrapper, which makes DecodeContent() try raw
    // deflate.
    if (rc == Z_DATA_ERROR && z.total_out == 0) out.headerOk = false;
    if (rc != Z_OK) break;
    if (z.avail_in == 0 && got == 0) break;
  }
  inflateEnd(&z);
  return out;
}

}  // namespace

std::string DecodableEncoding(const proto::Header& header) {
  auto it = header.find("Content-Encoding");
  // Two header values mean stacked encodings, which aren't undone; a single "gzip, br" matches no
  // name below either.
  if (it == header.end() || it->second.size() != 1) return "";
  std::string e = util::AsciiLower(it->second.front());
  while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.pop_back();
  while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.erase(0, 1);
  if (e == "gzip" || e == "x-gzip") return "gzip";
  if (e == "deflate") return "deflate";
  return "";
}

std::optional<DecodedBody> DecodeContent(std::string_view encoding, std::string_view body, std::size_t limit) {
  if (body.empty()) return std::nullopt;
  Inflated result;
  if (encoding == "gzip") {
    result = inflateWith(16 + MAX_WBITS, body, limit);
  } else if (encoding == "deflate") {
    result = inflateWith(MAX_WBITS, body, limit);
    if (!result.headerOk) result = inflateWith(-MAX_WBITS, body, limit);
  } else {
    return std::nullopt;
  }
  // An empty result counts if the stream ended properly: that is an empty body, compressed.
  if (result.bytes.empty() && !result.complete) return std::nullopt;
  return DecodedBody{std::string(encoding), std::move(result.bytes), !result.complete};
}

}  // namespace holvo::client::views::web
