#include "server/node_link.h"

#include "server/deadline.h"
#include "server/http_front.h"
#include "server/node_header.h"
#include "server/visitor.h"

namespace holvo::server {
namespace asio = boost::asio;

namespace {

// What a forwarding node read of an http visitor before it knew the
// tunnel: a head within the bound, and at most one read beyond it.
std::size_t maxAlreadyRead(const Settings& settings) { return settings.maxRequestHead + kHeadReadChunk; }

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
  Deadline idle(link, ctx->settings.nodeLinkIdleTimeout);
  util::Result<ForwardedVisitor> header =
      co_await ReadNodeHeader(*link, kMaxNodeHeader, maxAlreadyRead(ctx->settings));
  idle.Cancel();
  if (header.err) {
    link->Debug("No visitor on a link from another node: %s", header.err.Message());
    link->Close();
    co_return;
  }
  ForwardedVisitor& visitor = header.value;
  if (visitor.protocol != "tcp") {
    co_await ServeForwardedHttpVisitor(std::move(ctx), link, std::move(visitor));
    co_return;
  }
  std::optional<Route> route = ctx->registry.Lookup(visitor.url);
  if (!route) {
    link->Info("No tunnel %s here for a forwarded visitor", visitor.url);
    link->Close();
    co_return;
  }
  route->visitorAddr = std::move(visitor.visitorAddr);
  co_await ServeVisitor(std::move(ctx), link, std::move(*route), std::move(visitor.alreadyRead));
}

}  // namespace holvo::server
