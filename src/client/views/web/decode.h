// Bodies sent with Content-Encoding gzip or deflate, decoded for the page
// to show (the record keeps the bytes as they came, too). Decoding stops at
// a bound: a small body can unpack to gigabytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "proto/http_txn.h"

namespace holvo::client::views::web {

// The most bytes one body is decoded to. A few kilobytes of gzip can
// unpack to this much, and a record keeps what was decoded beside what came
// (records waiting for the feed, up to 64, too).
inline constexpr std::size_t kMaxDecodedBody = 2 * 1024 * 1024;

struct DecodedBody {
  std::string Encoding;  // "gzip" or "deflate"
  std::string Bytes;
  // The decoded bytes stop early: at the bound, or where the encoded bytes
  // end or break.
  bool Truncated = false;
};

// The encoding named by the header's Content-Encoding when we decode it,
// else "".
std::string DecodableEncoding(const proto::Header& header);

// Decodes gzip (RFC 1952) or deflate (zlib's wrapper, or raw deflate as
// some servers send it). Nothing when not a byte could be decoded.
std::optional<DecodedBody> DecodeContent(std::string_view encoding, std::string_view body,
                                         std::size_t limit = kMaxDecodedBody);

}  // namespace holvo::client::views::web
