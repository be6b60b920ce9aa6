#include "server/http_front.h"

#include <openssl/evp.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cctype>

#include "server/deadline.h"
#include "server/hosts.h"
#include "server/pages.h"
#include "server/secret.h"
#include "server/visitor.h"
#include "util/format.h"

namespace holvo::server {
namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr std::size_t kReadChunk = 8 * 1024;
constexpr std::string_view kEndOfHead = "\r\n\r\n";

struct Head {
  Head() = default;
  std::string bytes;  // everything read so far: the head and maybe more
  std::size_t length = 0;
  bool tooLarge = false;
};

// Reads until the end of the head is in; an empty result when the
// visitor went away first.
asio::awaitable<Head> readHead(conn::Conn& visitor, std::size_t limit) {
  Head head;
  std::size_t scanned = 0;
  for (;;) {
    std::size_t had = head.bytes.size();
    head.bytes.resize(had + kReadChunk);
    conn::IoResult r = co_await visitor.Read(asio::buffer(head.bytes.data() + had, kReadChunk));
    head.bytes.resize(had + r.n);
    std::size_t end = head.bytes.find(kEndOfHead, scanned);
    if (end != std::string::npos) {
      head.length = end + kEndOfHead.size();
      head.tooLarge = head.length > limit;
      co_return head;
    }
    if (head.bytes.size() > limit) {
      head.tooLarge = true;
      co_return head;
    }
    if (r.ec) co_return Head{};
    scanned = head.bytes.size() < kEndOfHead.size() ? 0 : head.bytes.size() - kEndOfHead.size() + 1;
  }
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> BasicCredentials(std::string_view header) {
  constexpr std::string_view kScheme = "basic ";
  if (!startsWithNoCase(header, kScheme)) return std::nullopt;
  std::string_view encoded = header.substr(kScheme.size());
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
  if (encoded.empty() || encoded.size() % 4 != 0) return std::nullopt;
  std::string decoded(encoded.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                          reinterpret_cast<const unsigned char*>(encoded.data()),
                          static_cast<int>(encoded.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as decoded zero bytes.
  std::size_t padding = encoded.ends_with("==") ? 2 : encoded.ends_with('=') ? 1 : 0;
  decoded.resize(static_cast<std::size_t>(n) - padding);
  return decoded;
}

asio::awaitable<void> ServeHttpVisitor(std::shared_ptr<ServerContext> ctx, conn::ConnPtr visitor,
                                       std::string protocol) {
  const Settings& settings = ctx->settings;
  Deadline deadline(visitor, settings.visitorHeadTimeout);
  Head head = co_await readHead(*visitor, settings.maxRequestHead);
  deadline.Cancel();
  if (head.bytes.empty()) {
    visitor->Close();
    co_return;
  }
  if (head.tooLarge) {
    std::string tooLarge = ErrorResponse(431, "Request Header Fields Too Large", "Request head too large");
    co_await RespondAndClose(visitor, std::move(tooLarge), settings.lingerAfterError);
    co_return;
  }

  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(settings.maxRequestHead));
  // Only the head is parsed here; the body streams through to the client
  // whatever its size, so Beast's default body limit must not refuse it.
  parser.body_limit(boost::none);
  boost::beast::error_code ec;
  parser.put(asio::buffer(head.bytes.data(), head.length), ec);
  if (ec || !parser.is_header_done()) {
    co_await RespondAndClose(visitor, BadRequestResponse(ec ? ec.message() : "incomplete head"),
                             settings.lingerAfterError);
    co_return;
  }
  const auto& request = parser.get();
  auto hostField = request.find(http::field::host);
  if (hostField == request.end() || hostField->value().empty()) {
    co_await RespondAndClose(visitor, BadRequestResponse("no Host header"), settings.lingerAfterError);
    co_return;
  }

  std::string host = HostOfHeader(hostField->value());
  std::optional<Route> route = ctx->registry.Lookup(HostUrl(ctx->registry.Ports(), protocol, host));
  if (!route) {
    visitor->Debug("No tunnel for host %q", host);
    co_await RespondAndClose(visitor, NotFoundResponse(host), settings.lingerAfterError);
    co_return;
  }
  if (!route->authDigest.empty()) {
    auto authField = request.find(http::field::authorization);
    std::optional<std::string> credentials;
    if (authField != request.end()) credentials = BasicCredentials(authField->value());
    if (!credentials || !SameDigest(Digest(*credentials), route->authDigest)) {
      co_await RespondAndClose(visitor, UnauthorizedResponse(), settings.lingerAfterError);
      co_return;
    }
  }
  co_await ServeVisitor(std::move(ctx), visitor, std::move(*route), std::move(head.bytes));
}

}  // namespace holvo::server
