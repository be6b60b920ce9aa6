/*
 * Takes an accepted socket up to its first message, then hands the connection to whatever that
 * message calls for. ServeTunnelConnection claims a slot for the peer's address and wraps the
 * socket, and ServeTunnelStream reads one frame under a deadline and branches on its type. Control
 * and mux connections are awaited here, whereas a proxy connection is left in its client's pool
 * and the coroutine ends.
 */
#include "server/tunnel_port.h"

#include "conn/dial.h"
#include "msg/frame.h"
#include "server/control.h"
#include "server/deadline.h"
#include "server/mux_port.h"
#include "server/secret.h"

namespace holvo::server {
namespace asio = boost::asio;

asio::awaitable<void> ServeTunnelConnection(std::shared_ptr<ServerContext> ctx,
                                            asio::ip::tcp::socket socket) {
  // Until its first message a connection is nobody's: one address may hold
  // only so many such, or it could take every descriptor.
  boost::system::error_code ignored;
  AddressCounter::Slot unauthenticated = ctx->unauthenticated.Take(socket.remote_endpoint(ignored).address());
  if (!unauthenticated) {
    socket.close(ignored);
    co_return;
  }
  conn::ConnPtr c = conn::NewServerConn(std::move(socket), "tun", ctx->tls->Context());
  co_await ServeTunnelStream(std::move(ctx), std::move(c), std::move(unauthenticated));
}

asio::awaitable<void> ServeTunnelStream(std::shared_ptr<ServerContext> ctx, conn::ConnPtr c,
                                        AddressCounter::Slot unauthenticated) {
  const auto accepted = Clock::now();  // the handshake happens on the first read
  Deadline deadline(c, ctx->settings.handshakeTimeout);
  msg::Frame first = co_await msg::ReadFrame(*c, static_cast<std::int64_t>(ctx->settings.maxPreAuthFrame));
  // Cancelled once the read returns, as the deadline is meant for the first message and not for
  // the session that follows.
  deadline.Cancel();
  // Given up before the branches below, or a long session would keep counting against its address.
  unauthenticated = {};
  // A frame can arrive without an error and still hold no message, so both are checked before the
  // dereference.
  if (first.err || !first.message) {
    c->Debug("No first message: %s", first.err ? first.err.Message() : "null payload");
    c->Close();
    co_return;
  }
  ctx->metrics.FirstMessage(*first.message, Clock::now() - accepted);

  if (auto* auth = std::get_if<msg::Auth>(&*first.message)) {
    c->SetType("ctl");
    auto session = std::make_shared<ControlSession>(ctx, c);
    co_await session->Run(std::move(*auth));
  } else if (auto* reg = std::get_if<msg::RegProxy>(&*first.message)) {
    c->SetType("pxy");
    std::shared_ptr<Client> client = ctx->registry.Find(reg->ClientId);
    if (!client) {
      c->Info("Proxy connection for an unknown client %s", ClientTag(reg->ClientId));
      c->Close();
    } else if (!client->pool.Put(c)) {
      // When Put returns false the pool has not kept the connection, so it is closed here.
      c->Debug("Proxy connection not wanted by client %s", ClientTag(reg->ClientId));
      c->Close();
    }
  } else if (auto* mux = std::get_if<msg::RegMux>(&*first.message)) {
    c->SetType("mux");
    co_await ServeMuxConnection(ctx, c, std::move(*mux));
  } else {
    c->Info("Expected Auth or RegProxy as the first message, got %s", msg::TypeName(*first.message));
    c->Close();
  }
}

}  // namespace holvo::server
