// A visitor of holvod's http or https front: the head of its first
// request is read and parsed, its Host routed to a tunnel, and a tunnel
// that wants credentials checks its Authorization header. holvod answers
// every visitor that sent a whole head, with its own error page or (here,
// where no tunnel client ever sends a proxy connection) with 502; a head
// cut short gets 400.
//
// Input: one byte of options (bit 0: the https front; the rest seed where
// the visitor's bytes are cut), then the visitor's bytes.
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "server/context.h"
#include "server/http_front.h"
#include "server/secret.h"
#include "support/drive.h"
#include "support/script_conn.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace holvo;

// A control session that never sends a proxy connection.
class SilentLink final : public server::ControlLink {
 public:
  void RequestProxy() override {}
  void Close() override {}
};

std::shared_ptr<server::ServerContext> newContext(asio::any_io_executor ex) {
  server::Settings settings;
  settings.proxyPoolDepth = 0;
  settings.maxRequestHead = 4096;  // small, so that inputs of a few KiB reach the limit
  settings.lingerAfterError = 0ms;
  settings.proxyWaitTimeout = 0ms;
  auto ctx = std::make_shared<server::ServerContext>(ex, settings, server::PublicPorts{"localhost", 8080, 443});
  static const auto link = std::make_shared<SilentLink>();
  auto client = ctx->registry.Attach("", server::Digest("token"), link, server::Clock::now()).client;
  ctx->registry.ClaimHost(client, {"http", "https"}, "demo.localhost", "open", "");
  ctx->registry.ClaimHost(client, {"http", "https"}, "api.localhost", "guarded", server::Digest("user:pa:ss"));
  ctx->registry.ClaimHost(client, {"http"}, "example.com", "own", "");
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = fuzz::Bytes(data, size);
  std::uint8_t options = fuzz::TakeByte(bytes);
  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto ctx = newContext(strand);
  auto visitor = std::make_shared<fuzz::ScriptConn>(strand, fuzz::Split(bytes, options >> 1, (options >> 1) % 64),
                                                    "visitor");
  fuzz::RunPrivate(io, server::ServeHttpVisitor(ctx, visitor, options & 1 ? "https" : "http"));

  const std::string& answer = visitor->Written();
  if (!visitor->Closed()) fuzz::Fail("the visitor's connection was left open");
  bool wholeHead = bytes.find("\r\n\r\n") != std::string_view::npos || bytes.size() > 4096;
  if (wholeHead && !answer.starts_with("HTTP/1.1 ")) fuzz::Fail("a visitor with a whole head got no answer: " + answer);
  // A head cut short is answered 400 where its bytes could be read; a
  // visitor that sent nothing is closed without a word.
  if (!answer.empty() && !answer.starts_with("HTTP/1.1 ")) fuzz::Fail("holvod answered with no status line: " + answer);
  if (bytes.empty() && !answer.empty()) fuzz::Fail("a visitor that sent nothing got an answer: " + answer);
  return 0;
}
