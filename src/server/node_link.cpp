#include "server/node_link.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "mux/stream_conn.h"
#include "server/deadline.h"
#include "server/guard.h"
#include "server/http_front.h"
#include "server/node_header.h"
#include "server/node_links.h"
#include "server/visitor.h"

namespace holvo::server {
namespace asio = boost::asio;

namespace {

// What a forwarding node read of an http visitor before it knew the
// tunnel: a head within the bound, and at most one read beyond it.
std::size_t maxAlreadyRead(const Settings& settings) { return settings.maxRequestHead + kHeadReadChunk; }

// On the link's strand: one forwarded visitor.
asio::awaitable<void> serveStream(std::shared_ptr<ServerContext> ctx, mux::StreamConnPtr stream) {
  util::Result<ForwardedStream> parsed =
      ParseNodeStreamHeaders(stream->RequestHeaders(), maxAlreadyRead(ctx->settings));
  if (parsed.err) {
    stream->Info("Refused a visitor from another node: %s", parsed.err.Message());
    stream->Abort();
    co_return;
  }
  ForwardedVisitor& visitor = parsed.value.visitor;
  std::optional<Route> route;
  if (visitor.protocol == "tcp") {
    route = ctx->registry.Lookup(visitor.url);
    if (!route) {
      // Refused: the forwarding node closes its visitor.
      stream->Info("No tunnel %s here for a forwarded visitor", visitor.url);
      stream->Abort();
      co_return;
    }
  }
  stream->Accept();
  {
    Deadline deadline(stream, ctx->settings.visitorHeadTimeout);
    if (util::Error err = co_await ReadAlreadyRead(*stream, parsed.value.alreadyRead, visitor.alreadyRead)) {
      stream->Debug("A forwarded visitor's first bytes did not come: %s", err.Message());
      stream->Abort();
      co_return;
    }
  }
  if (!route) {
    co_await ServeForwardedHttpVisitor(std::move(ctx), stream, std::move(visitor));
    co_return;
  }
  route->visitorAddr = std::move(visitor.visitorAddr);
  co_await ServeVisitor(std::move(ctx), stream, std::move(*route), std::move(visitor.alreadyRead));
}

}  // namespace

asio::awaitable<void> ServeNodeLink(std::shared_ptr<ServerContext> ctx, conn::ConnPtr link) {
  {
    Deadline deadline(link, ctx->settings.handshakeTimeout);
    if (util::Error err = co_await ReadNodeLinkVersion(*link)) {
      link->Info("Refused a link from another node: %s", err.Message());
      link->Close();
      co_return;
    }
  }
  auto onStream = [ctx](mux::StreamConnPtr stream) {
    asio::co_spawn(stream->GetExecutor(), serveStream(ctx, stream), CrashLogger(stream));
  };
  // The forwarding node pings its links; a link from which nothing comes
  // within half the idle bound of a PING of ours is a peer gone silent.
  const auto half = ctx->settings.nodeLinkIdleTimeout / 2;
  auto session = mux::Session::New(link, mux::Session::Role::kAnswerer, NodeLinkWindows(ctx->settings),
                                   std::move(onStream), mux::Heartbeat{half, half});
  link->Debug("Link from another node up");
  util::Error why = co_await session->Run();
  link->Debug("Link from another node ended%s", why ? ": " + why.Message() : std::string());
}

}  // namespace holvo::server
