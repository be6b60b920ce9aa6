#include "server/visitor.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "conn/join.h"
#include "conn/logged_conn.h"
#include "msg/msg.h"
#include "server/guard.h"
#include "server/http_relay.h"
#include "server/mux_visitor.h"
#include "server/pages.h"
#include "server/strand_conn.h"

namespace holvo::server {
namespace asio = boost::asio;

namespace {

// A spare that the client closed while it waited fails on its first
// write; the next one is tried instead.
constexpr int kProxyAttempts = 3;

enum class Start { kStarted, kTryAnother };

// On the proxy connection's own strand: tells the client whom the
// connection serves and hands it what was already read from the visitor.
// A spare that fails this write is closed and another one tried: the
// client had most likely closed it while it waited.
asio::awaitable<Start> startProxy(conn::ConnPtr proxy, std::string url, std::string visitorAddr,
                                  std::string alreadyRead) {
  // One write: a second one would wake the client for the message alone
  // and reach it only after that.
  msg::StartProxy start(std::move(url), std::move(visitorAddr));
  util::Error err = co_await msg::WriteMsg(*proxy, start, alreadyRead);
  if (err) {
    proxy->Debug("Failed to write StartProxy: %s", err.Message());
    proxy->Close();
    co_return Start::kTryAnother;
  }
  co_return Start::kStarted;
}

asio::awaitable<void> join(std::shared_ptr<ServerContext> ctx, conn::ConnPtr visitor, conn::ConnPtr proxy,
                           Route route, std::shared_ptr<RequestGate> gate) {
  visitor = ctx->metrics.Served(std::move(visitor), route.protocol);
  if (gate) {
    co_await RelayHttp(std::move(ctx), std::move(visitor), std::move(proxy), std::move(route), std::move(gate));
  } else {
    co_await conn::Join(visitor, proxy);
  }
}

}  // namespace

std::string VisitorAddress(const conn::Conn& visitor, const Route& route) {
  return route.visitorAddr.empty() ? conn::EndpointString(visitor.RemoteAddr()) : route.visitorAddr;
}

asio::awaitable<void> ServeVisitor(std::shared_ptr<ServerContext> ctx, conn::ConnPtr visitor, Route route,
                                   std::string alreadyRead, std::shared_ptr<RequestGate> gate) {
  // What was read already goes through the gate too: a pipelined request
  // may follow the first one in it.
  if (gate) alreadyRead = std::string(gate->Feed(alreadyRead));
  if (co_await ServeOverStream(ctx, visitor, route, alreadyRead, gate)) co_return;
  for (int attempt = 0; route.client && attempt < kProxyAttempts; ++attempt) {
    conn::ConnPtr proxy = co_await route.client->pool.Take(ctx->settings.proxyWaitTimeout);
    if (!proxy) break;
    asio::any_io_executor proxyLoop = proxy->GetExecutor();
    Start started = co_await asio::co_spawn(
        proxyLoop, startProxy(proxy, route.url, VisitorAddress(*visitor, route), alreadyRead),
        asio::use_awaitable);
    if (started == Start::kTryAnother) continue;
    ctx->metrics.CountIn(alreadyRead.size());
    // The visitor and the proxy connection were accepted apart, each on a
    // loop of its own. The visitor moves over to the proxy connection's
    // loop, so that the join's chunks never hop between threads; one that
    // cannot move is joined through a StrandConn, which carries each of
    // the proxy connection's operations over to its loop and back.
    auto logged = std::dynamic_pointer_cast<conn::LoggedConn>(visitor);
    if (logged && logged->MoveTo(proxyLoop)) {
      co_await asio::co_spawn(proxyLoop, join(ctx, visitor, proxy, route, gate), asio::use_awaitable);
    } else {
      co_await join(ctx, visitor, std::make_shared<StrandConn>(proxy), route, gate);
    }
    co_return;
  }
  ctx->metrics.Refused(Refusal::kNoProxy);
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
