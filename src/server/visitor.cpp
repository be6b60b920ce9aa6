#include "server/visitor.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>

#include "conn/join.h"
#include "conn/logged_conn.h"
#include "msg/msg.h"
#include "server/guard.h"
#include "server/pages.h"
#include "server/strand_conn.h"

namespace holvo::server {
namespace asio = boost::asio;

namespace {

// A spare that the client closed while it waited fails on its first
// write; the next one is tried instead.
constexpr int kProxyAttempts = 3;

}  // namespace

asio::awaitable<void> ServeVisitor(std::shared_ptr<ServerContext> ctx, conn::ConnPtr visitor, Route route,
                                   std::string alreadyRead) {
  for (int attempt = 0; route.client && attempt < kProxyAttempts; ++attempt) {
    conn::ConnPtr proxy = co_await route.client->pool.Take(ctx->settings.proxyWaitTimeout);
    if (!proxy) break;
    // The proxy connection lives on its own strand; the join runs on ours.
    auto leg = std::make_shared<StrandConn>(proxy);
    msg::StartProxy start(route.url, conn::EndpointString(visitor->RemoteAddr()));
    if (util::Error err = co_await msg::WriteMsg(*leg, start)) {
      leg->Debug("Failed to write StartProxy: %s", err.Message());
      leg->Close();
      continue;
    }
    if (!alreadyRead.empty()) {
      conn::IoResult w = co_await leg->Write(asio::buffer(alreadyRead));
      if (w.ec) {
        leg->Close();
        visitor->Close();
        co_return;
      }
    }
    co_await conn::Join(visitor, leg);
    co_return;
  }
  visitor->Info("No proxy connection for %s came in time", route.url);
  if (route.protocol == "tcp") {
    visitor->Close();
  } else {
    co_await RespondAndClose(visitor, UnavailableResponse(route.url), ctx->settings.lingerAfterError);
  }
}

void SpawnVisitor(std::shared_ptr<ServerContext> ctx, conn::ConnPtr visitor, Route route,
                  std::string alreadyRead) {
  asio::co_spawn(visitor->GetExecutor(),
                 ServeVisitor(std::move(ctx), visitor, std::move(route), std::move(alreadyRead)),
                 CrashLogger(visitor));
}

}  // namespace holvo::server
