// The records of one captured HTTP transaction.
#pragma once

#include <boost/container/flat_map.hpp>
#include <boost/container/small_vector.hpp>
#include <any>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace holvo::proto {

// Header fields by canonical name ("Content-Type"), values in the order
// received. Sorted, so names come out in byte order; flat, so that the
// fields of a message share one allocation instead of a node each.
// Looked up by any string type, without a key string made for the look-up.
// A field's values: one in nearly every case, kept in place.
using HeaderValues = boost::container::small_vector<std::string, 1>;
using Header = boost::container::flat_map<std::string, HeaderValues, std::less<>>;

// "content-type" -> "Content-Type", as HTTP readers canonicalise names.
std::string CanonicalHeaderKey(std::string_view name);

// The first value of a field, or "" (name in any case).
std::string HeaderGet(const Header& h, std::string_view name);

// Bodies larger than this are proxied whole but kept only up to here.
inline constexpr std::size_t kMaxCapturedBody = 10 * 1024 * 1024;

struct Url {
  std::string Scheme;    // "http" after capture
  std::string Host;      // the request's Host after capture
  std::string Path;      // decoded path, e.g. "/a b"
  std::string RawPath;   // the path as sent when it differs from Path's encoding, else ""
  std::string RawQuery;  // without the "?"
};

struct HttpRequest {
  std::string Method;
  std::string RequestURI;  // the request target as received
  Url URL;
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  Header header;  // without Host
  std::string Host;
  std::int64_t ContentLength = 0;  // -1 when unknown (chunked)
  std::vector<std::string> TransferEncoding;
  bool Close = false;  // the request asks for the connection to be closed
  Header Trailer;      // declared trailer names (values empty)
  std::string BodyBytes;            // after chunk framing is removed; content coding kept
  std::int64_t BodyLength = 0;      // the body's full length, also when cut
  bool BodyTruncated = false;       // BodyBytes holds only the first bytes (per-body cap or capture budget)
};

struct HttpResponse {
  std::string Status;  // "200 OK"
  int StatusCode = 0;
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  Header header;
  std::int64_t ContentLength = 0;
  std::vector<std::string> TransferEncoding;
  bool Close = false;
  std::string BodyBytes;
  std::int64_t BodyLength = 0;
  bool BodyTruncated = false;
};

// One request and its response. Each transaction is published twice as
// two snapshots: first with Resp null and Duration 0, then with both set.
// The snapshots share UserCtx, a slot that belongs to the consumers (the
// web feed keeps its record there).
struct HttpTxn {
  std::shared_ptr<const HttpRequest> Req;
  std::shared_ptr<const HttpResponse> Resp;
  std::chrono::system_clock::time_point Start;
  std::int64_t Duration = 0;  // nanoseconds from Start to the parsed response head
  std::shared_ptr<std::any> UserCtx = std::make_shared<std::any>();
  std::any ConnUserCtx;
  // What the capture's preparer (Http::SetPreparer) made of this snapshot
  // before it was published; null when there is none. Its consumer's own.
  std::shared_ptr<void> Prepared;
};

using HttpTxnPtr = std::shared_ptr<const HttpTxn>;

// Snapshots in the order they were published, handed to the capture's
// consumers together.
using HttpTxnBatch = std::shared_ptr<const std::vector<HttpTxnPtr>>;

}  // namespace holvo::proto
