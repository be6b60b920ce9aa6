/*
 * Finds the client a RegMux names, has its hub admit the connection, then runs the session in this
 * coroutine until it ends.
 */
#include "server/mux_port.h"

#include "mux/session.h"
#include "server/registry.h"
#include "server/secret.h"

namespace holvo::server {
namespace asio = boost::asio;

asio::awaitable<void> ServeMuxConnection(std::shared_ptr<ServerContext> ctx, conn::ConnPtr c, msg::RegMux reg) {
  std::shared_ptr<Client> client = ctx->registry.Find(reg.ClientId);
  if (!client) {
    c->Info("Multiplexed connection for an unknown client %s", ClientTag(reg.ClientId));
    c->Close();
    co_return;
  }
  auto session = mux::Session::New(c, mux::Session::Role::kOpener, mux::Windows{}, {},
                                   mux::Heartbeat{ctx->settings.muxPingInterval, ctx->settings.muxPingTimeout});
  // Admitted before Run, so a refused connection is closed without its session ever starting.
  if (!client->mux.Admit(reg.MuxToken, session)) {
    c->Info("Multiplexed connection not wanted by client %s", ClientTag(reg.ClientId));
    c->Close();
    co_return;
  }
  c->AddLogPrefix(util::Sprintf("client %s", ClientTag(client->id)));
  c->Info("Multiplexed connection up");
  util::Error err = co_await session->Run();
  // Taken out by pointer; if Offer or Withdraw emptied the list already, this finds nothing and
  // does no harm.
  client->mux.Remove(session.get());
  c->Info("Multiplexed connection ended%s", err ? ": " + err.Message() : std::string());
}

}  // namespace holvo::server
