#include "server/tunnel_port.h"

#include "conn/dial.h"
#include "server/control.h"
#include "server/deadline.h"
#include "server/frames.h"
#include "server/secret.h"

namespace holvo::server {
namespace asio = boost::asio;

asio::awaitable<void> ServeTunnelConnection(std::shared_ptr<ServerContext> ctx,
                                            asio::ip::tcp::socket socket) {
  conn::ConnPtr c = conn::NewServerConn(std::move(socket), "tun", ctx->tls->Context());
  Deadline deadline(c, ctx->settings.handshakeTimeout);
  util::Result<std::optional<msg::Message>> first = co_await ReadMessage(*c);
  deadline.Cancel();
  if (first.err || !first.value) {
    c->Debug("No first message: %s", first.err ? first.err.Message() : "null payload");
    c->Close();
    co_return;
  }

  if (auto* auth = std::get_if<msg::Auth>(&*first.value)) {
    c->SetType("ctl");
    auto session = std::make_shared<ControlSession>(ctx, c);
    co_await session->Run(std::move(*auth));
  } else if (auto* reg = std::get_if<msg::RegProxy>(&*first.value)) {
    c->SetType("pxy");
    std::shared_ptr<Client> client = ctx->registry.Find(reg->ClientId);
    if (!client) {
      c->Info("Proxy connection for an unknown client %s", ShortId(reg->ClientId));
      c->Close();
    } else if (!client->pool.Put(c)) {
      c->Debug("Proxy connection not wanted by client %s", ShortId(reg->ClientId));
      c->Close();
    }
  } else {
    c->Info("Expected Auth or RegProxy as the first message, got %s", msg::TypeName(*first.value));
    c->Close();
  }
}

}  // namespace holvo::server
