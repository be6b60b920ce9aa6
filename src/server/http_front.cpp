#include "server/http_front.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "conn/address.h"
#include "conn/logged_conn.h"
#include "server/head_parser.h"
#include "server/hosts.h"
#include "server/node_forward.h"
#include "server/pages.h"
#include "server/secret.h"
#include "server/visitor.h"
#include "util/base64.h"
#include "util/format.h"
#include "util/text.h"

namespace holvo::server {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kEndOfHead = "\r\n\r\n";

struct Head {
  Head() = default;
  std::string bytes;  // everything read so far: the head and maybe more
  std::size_t length = 0;
  bool tooLarge = false;
  // Bytes came, but no head that could ever be served: a request line
  // without a version (HTTP/0.9), or a head that did not end in time.
  std::string malformed;
};

// Where a head ends: after its empty line, which ends in CRLF or, in a
// head that the parser will refuse, in a bare line feed. npos while it
// has not come.
std::size_t endOfHead(std::string_view bytes, std::size_t from) {
  std::size_t crlf = bytes.find(kEndOfHead, from), lf = bytes.find("\n\n", from);
  if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf)) return crlf + 4;
  return lf == std::string_view::npos ? lf : lf + 2;
}

// A request line whose end has come but that names no HTTP version.
bool versionlessRequestLine(std::string_view bytes) {
  std::size_t end = bytes.find('\n');
  if (end == std::string_view::npos) return false;
  std::string_view line = bytes.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::size_t space = line.rfind(' ');
  return space == std::string_view::npos || !line.substr(space + 1).starts_with("HTTP/");
}

// Reads until the end of the head is in; an empty result when the
// visitor went away (or the deadline passed) before a byte came. Each
// read is raced against the deadline: the loser of that race is lost
// with the connection, which is answered and closed either way.
asio::awaitable<Head> readHead(conn::Conn& visitor, std::size_t limit, std::chrono::milliseconds bound) {
  using namespace asio::experimental::awaitable_operators;
  Head head;
  std::size_t scanned = 0;
  asio::steady_timer deadline(co_await asio::this_coro::executor, bound);
  // Read into a chunk of its own, left uninitialised: growing the head by a
  // chunk each time would zero it first, and keep its capacity for as long
  // as the head is kept.
  auto chunk = std::make_unique_for_overwrite<char[]>(kHeadReadChunk);
  for (;;) {
    auto raced = co_await (visitor.Read(asio::buffer(chunk.get(), kHeadReadChunk)) ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 1) {
      if (head.bytes.empty()) co_return Head{};
      head.malformed = "the head did not end in time";
      co_return head;
    }
    conn::IoResult r = std::get<0>(raced);
    head.bytes.append(chunk.get(), r.n);
    std::size_t end = endOfHead(head.bytes, scanned);
    if (end != std::string::npos) {
      head.length = end;
      head.tooLarge = head.length > limit;
      co_return head;
    }
    if (head.bytes.size() > limit) {
      head.tooLarge = true;
      co_return head;
    }
    if (versionlessRequestLine(head.bytes)) {
      head.malformed = "no HTTP version in the request line";
      co_return head;
    }
    if (r.ec) co_return Head{};
    scanned = head.bytes.size() < kEndOfHead.size() ? 0 : head.bytes.size() - kEndOfHead.size() + 1;
  }
}

}  // namespace

std::optional<std::string> BasicCredentials(std::string_view header) {
  constexpr std::string_view kScheme = "basic ";
  if (header.size() < kScheme.size() || !util::EqualFold(header.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  std::string_view encoded = header.substr(kScheme.size());
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
  if (encoded.empty()) return std::nullopt;
  util::Result<std::string> decoded = util::Base64Decode(encoded);
  if (decoded.err) return std::nullopt;
  return std::move(decoded.value);
}

namespace {

// Serves a visitor whose first request's head is in: answers it here, or
// hands it to its tunnel, on this node or (for a visitor that came here
// first) on the node of the cluster that owns the tunnel. forwardedFor:
// the visitor's address at the node that forwarded it; none when it came
// here first.
asio::awaitable<void> serveHead(std::shared_ptr<ServerContext> ctx, conn::ConnPtr visitor, std::string protocol,
                                Head head, std::optional<std::string> forwardedFor) {
  const Settings& settings = ctx->settings;
  if (!head.malformed.empty()) {
    ctx->metrics.Refused(Refusal::kBadRequest);
    co_await RespondAndClose(visitor, BadRequestResponse(head.malformed), settings.lingerAfterError);
    co_return;
  }
  if (head.tooLarge) {
    ctx->metrics.Refused(Refusal::kHeadTooLarge);
    std::string tooLarge = ErrorResponse(431, "Request Header Fields Too Large", "Request head too large");
    co_await RespondAndClose(visitor, std::move(tooLarge), settings.lingerAfterError);
    co_return;
  }

  auto parser = std::make_unique<HeadParser>();
  parser->header_limit(static_cast<std::uint32_t>(settings.maxRequestHead));
  // Only the head is parsed here; the body streams through to the client
  // whatever its size, so Beast's default body limit must not refuse it.
  parser->body_limit(boost::none);
  boost::beast::error_code ec;
  parser->put(asio::buffer(head.bytes.data(), head.length), ec);
  if (ec || !parser->is_header_done()) {
    ctx->metrics.Refused(Refusal::kBadRequest);
    co_await RespondAndClose(visitor, BadRequestResponse(ec ? ec.message() : "incomplete head"),
                             settings.lingerAfterError);
    co_return;
  }
  if (!parser->Host() || parser->Host()->empty()) {
    ctx->metrics.Refused(Refusal::kBadRequest);
    co_await RespondAndClose(visitor, BadRequestResponse("no Host header"), settings.lingerAfterError);
    co_return;
  }

  std::string host = HostOfHeader(*parser->Host());
  std::string url = HostUrl(ctx->registry.Ports(), protocol, host);
  std::optional<Route> route = ctx->registry.Lookup(url);
  if (!route && !forwardedFor) {
    if (std::string owner = ctx->OwnerOf(url); !owner.empty()) {
      std::string visitorAddr = conn::EndpointString(visitor->RemoteAddr());
      ForwardedVisitor forwarded{protocol, std::move(url), std::move(visitorAddr), std::move(head.bytes)};
      co_await ForwardVisitor(std::move(ctx), visitor, std::move(owner), std::move(forwarded));
      co_return;
    }
  }
  if (!route) {
    ctx->metrics.Refused(Refusal::kNoTunnel);
    visitor->Debug("No tunnel for host %q", host);
    co_await RespondAndClose(visitor, NotFoundResponse(host), settings.lingerAfterError);
    co_return;
  }
  if (!route->authDigest.empty()) {
    std::optional<std::string> credentials;
    if (parser->Authorization()) credentials = BasicCredentials(*parser->Authorization());
    if (!credentials || !SameDigest(Digest(*credentials), route->authDigest)) {
      ctx->metrics.Refused(Refusal::kUnauthorized);
      co_await RespondAndClose(visitor, UnauthorizedResponse(), settings.lingerAfterError);
      co_return;
    }
  }
  GateRules rules;
  rules.url = route->url;
  rules.protocol = protocol;
  rules.authDigest = route->authDigest;
  rules.ports = ctx->registry.Ports();
  rules.maxHead = settings.maxRequestHead;
  auto gate = std::make_shared<RequestGate>(std::move(rules));
  // The head was checked here as the gate checks every head: it takes the
  // parsed head, and what was read after it (a body, or a pipelined
  // request) goes through it as the rest will.
  std::string_view passed = gate->FeedParsed(std::move(parser), head.length, head.bytes);
  if (passed.size() != head.bytes.size()) head.bytes = std::string(passed);
  if (forwardedFor) route->visitorAddr = std::move(*forwardedFor);
  co_await ServeVisitor(std::move(ctx), visitor, std::move(*route), std::move(head.bytes), std::move(gate));
}

}  // namespace

asio::awaitable<void> ServeHttpVisitor(std::shared_ptr<ServerContext> ctx, conn::ConnPtr visitor,
                                       std::string protocol) {
  const Settings& settings = ctx->settings;
  Head head = co_await readHead(*visitor, settings.maxRequestHead, settings.visitorHeadTimeout);
  if (head.bytes.empty()) {
    visitor->Close();
    co_return;
  }
  co_await serveHead(std::move(ctx), visitor, std::move(protocol), std::move(head), std::nullopt);
}

asio::awaitable<void> ServeForwardedHttpVisitor(std::shared_ptr<ServerContext> ctx, conn::ConnPtr link,
                                                ForwardedVisitor visitor) {
  // The forwarding node read the head whole; checked again all the same.
  Head head;
  head.bytes = std::move(visitor.alreadyRead);
  head.length = endOfHead(head.bytes, 0);
  if (head.length == std::string::npos) {
    head.length = 0;
    head.malformed = "incomplete head";
  }
  head.tooLarge = head.length > ctx->settings.maxRequestHead;
  co_await serveHead(std::move(ctx), link, std::move(visitor.protocol), std::move(head),
                     std::move(visitor.visitorAddr));
}

}  // namespace holvo::server
