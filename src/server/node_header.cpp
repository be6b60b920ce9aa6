/*
 * Turns a forwarded visitor into the headers of its CONNECT stream and back, and reads the raw
 * bytes that go ahead of normal traffic. NodeStreamHeaders sends only the count of the bytes
 * already read; ParseNodeStreamHeaders checks that count against the caller's bound, and
 * ReadAlreadyRead then fetches as many from the stream. ReadNodeLinkVersion stands apart: it runs
 * once per link, before its streams.
 */
#include "server/node_header.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <charconv>

#include "mux/connect_headers.h"
#include "util/format.h"

namespace holvo::server {
namespace asio = boost::asio;

namespace {

// What was read grows by at most this much per read.
constexpr std::size_t kStep = 16 * 1024;

asio::awaitable<util::Error> readExactly(conn::Conn& c, char* into, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    conn::IoResult r = co_await c.Read(asio::buffer(into + done, length - done));
    done += r.n;
    // An error that comes together with the last bytes needed is passed over, since the read is
    // whole; an end of stream before that is reported as unexpected EOF.
    if (r.ec && done < length) {
      co_return util::Error(r.ec == asio::error::eof ? std::string("unexpected EOF") : r.ec.message());
    }
  }
  co_return util::Error{};
}

std::string headerOf(const mux::Headers& headers, const char* name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

}  // namespace

mux::Headers NodeStreamHeaders(const ForwardedVisitor& visitor) {
  // A CONNECT names its target: the node's own stream carries the rest.
  return {{":authority", "node"},
          {kProtocolHeader, visitor.protocol},
          {mux::kUrlHeader, visitor.url},
          {mux::kClientAddrHeader, visitor.visitorAddr},
          {kAlreadyReadHeader, std::to_string(visitor.alreadyRead.size())}};
}

util::Result<ForwardedStream> ParseNodeStreamHeaders(const mux::Headers& headers,
                                                     std::size_t maxAlreadyRead) {
  using Out = util::Result<ForwardedStream>;
  ForwardedStream out;
  out.visitor.protocol = headerOf(headers, kProtocolHeader);
  out.visitor.url = headerOf(headers, mux::kUrlHeader);
  out.visitor.visitorAddr = headerOf(headers, mux::kClientAddrHeader);
  const std::string& p = out.visitor.protocol;
  if (p != "http" && p != "https" && p != "tcp") {
    return Out{{}, util::Errorf("A forwarded visitor for protocol %q", p)};
  }
  if (out.visitor.url.empty()) return Out{{}, util::Error("A forwarded visitor without a tunnel")};
  std::string length = headerOf(headers, kAlreadyReadHeader);
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), out.alreadyRead);
  // from_chars stops at the first character that is not a digit: "12x" gives 12 but ends early and
  // is refused, as are "-1" and a missing header, which reads as an empty string.
  if (ec != std::errc() || end != length.data() + length.size() || length.empty()) {
    return Out{{}, util::Errorf("A forwarded head of length %q", length)};
  }
  if (out.alreadyRead > maxAlreadyRead) {
    return Out{{}, util::Errorf("A forwarded head of %d bytes: at most %d", out.alreadyRead, maxAlreadyRead)};
  }
  return Out{std::move(out), {}};
}

asio::awaitable<util::Error> ReadAlreadyRead(conn::Conn& stream, std::size_t length, std::string& into) {
  into.clear();
  while (into.size() < length) {
    std::size_t had = into.size();
    // For 40000 bytes the string grows to 16384, 32768 and then 40000, each step only after the
    // one before has filled.
    into.resize(had + std::min(kStep, length - had));
    if (util::Error err = co_await readExactly(stream, into.data() + had, into.size() - had)) co_return err;
  }
  co_return util::Error{};
}

// Takes one byte and no more, so the HTTP/2 data behind it is left for the session.
asio::awaitable<util::Error> ReadNodeLinkVersion(conn::Conn& link) {
  char version = 0;
  if (util::Error err = co_await readExactly(link, &version, 1)) co_return err;
  if (static_cast<unsigned char>(version) != kNodeLinkVersion) {
    co_return util::Errorf("A node link of version %d: this node speaks %d", static_cast<int>(version),
                           static_cast<int>(kNodeLinkVersion));
  }
  co_return util::Error{};
}

}  // namespace holvo::server
