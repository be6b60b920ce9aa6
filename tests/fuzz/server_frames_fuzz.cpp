// Control frames as holvod reads them from a client on the tunnel port:
// the first message decides what the connection is (Auth opens a control
// session, RegProxy offers a proxy connection, anything else is refused),
// and a control session then serves every frame that follows (ReqTunnel,
// Ping, the unexpected) until the stream ends: ServeTunnelStream, the
// tunnel port's own code below its TLS handshake.
//
// Input: one byte of options (bit 0: the server wants an auth token; the
// rest seed where the stream is cut), then the client's bytes.
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "msg/frame.h"
#include "server/context.h"
#include "server/control.h"
#include "server/secret.h"
#include "server/tunnel_port.h"
#include "support/drive.h"
#include "support/script_conn.h"

namespace {

namespace asio = boost::asio;
using namespace holvo;

std::shared_ptr<server::ServerContext> newContext(asio::any_io_executor ex, bool wantsToken) {
  server::Settings settings;
  settings.proxyPoolDepth = 0;  // no spares asked for, so no refill timers
  settings.maxTunnelsPerClient = 8;
  std::vector<std::string> tokens;
  if (wantsToken) tokens.push_back(server::Digest("fuzz-token"));
  auto ctx = std::make_shared<server::ServerContext>(ex, settings, server::PublicPorts{"localhost", 8080, 8443},
                                                     std::move(tokens));
  // A documentation address, which no interface holds: a tcp tunnel's
  // listener fails to open instead of taking a real port of the machine.
  ctx->tcpHost = asio::ip::make_address("192.0.2.1");
  return ctx;
}

asio::awaitable<void> serveTunnelConnection(std::shared_ptr<server::ServerContext> ctx,
                                            std::shared_ptr<fuzz::ScriptConn> c) {
  co_await server::ServeTunnelStream(ctx, c);
  ctx->registry.CloseListeners();
}

// What holvod wrote back must be frames that it can read itself.
asio::awaitable<void> readReplies(std::shared_ptr<fuzz::ScriptConn> replies) {
  for (;;) {
    auto m = co_await msg::ReadFrame(*replies, msg::kMaxFrameLength);
    if (m.err) {
      if (m.err.Message() != "End of file") fuzz::Fail("holvod wrote a frame it cannot read: " + m.err.Message());
      co_return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = fuzz::Bytes(data, size);
  std::uint8_t options = fuzz::TakeByte(bytes);
  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto ctx = newContext(strand, options & 1);
  auto c = std::make_shared<fuzz::ScriptConn>(strand, fuzz::Split(bytes, options >> 1, (options >> 1) % 32), "tun");
  fuzz::RunPrivate(io, serveTunnelConnection(ctx, c));

  asio::io_context back;
  auto replies = std::make_shared<fuzz::ScriptConn>(back.get_executor(), std::vector<std::string_view>{c->Written()});
  fuzz::RunPrivate(back, readReplies(replies));
  return 0;
}
