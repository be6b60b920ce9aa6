#include "server/node_forward.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "conn/join.h"
#include "server/join_loop.h"
#include "server/node_links.h"
#include "server/pages.h"

namespace holvo::server {
namespace asio = boost::asio;

namespace {

// A link may end between its choice and the stream's request: one more
// link is tried.
constexpr int kLinkAttempts = 2;

struct Forwarding {
  std::shared_ptr<ServerContext> ctx;
  conn::ConnPtr visitor;
  std::string ownerAddr;
  ForwardedVisitor header;
  std::string failure = "no link";
};

// On the visitor's loop: a stream to the owner, joined with the visitor
// on the stream's loop (a stream cannot leave its link's, and a join's
// chunks stay on one thread).
asio::awaitable<bool> relayOverALink(std::shared_ptr<Forwarding> f) {
  auto opened = co_await f->ctx->nodeLinks->Open(f->ownerAddr, NodeStreamHeaders(f->header),
                                                 f->header.alreadyRead, f->visitor->GetExecutor());
  if (opened.err) {
    f->failure = opened.err.Message();
    co_return false;
  }
  conn::ConnPtr stream = opened.value;
  std::optional<asio::any_io_executor> loop = JoinLoop(f->visitor, stream);
  if (!loop) {
    stream->Abort();
    f->failure = "the link and the visitor cannot share a loop";
    co_return false;
  }
  f->ctx->metrics.Forwarded(f->header.protocol);
  co_await asio::co_spawn(*loop, conn::Join(f->visitor, stream), asio::use_awaitable);
  co_return true;
}

}  // namespace

asio::awaitable<void> ForwardVisitor(std::shared_ptr<ServerContext> ctx, conn::ConnPtr visitor,
                                     std::string ownerAddr, ForwardedVisitor header) {
  auto f = std::make_shared<Forwarding>(Forwarding{ctx, visitor, ownerAddr, std::move(header)});
  bool relayed = false;
  if (!ctx->nodeLinks) f->failure = "no links to other nodes";
  for (int attempt = 0; ctx->nodeLinks && !relayed && attempt < kLinkAttempts; ++attempt) {
    relayed = co_await relayOverALink(f);
  }
  if (relayed) co_return;
  const ForwardedVisitor& h = f->header;
  visitor->Info("Could not forward a visitor of %s to node %s: %s", h.url, ownerAddr, f->failure);
  if (h.protocol == "tcp") {
    visitor->Close();
  } else {
    // On the visitor's loop, which may be a link's by now.
    co_await asio::co_spawn(
        visitor->GetExecutor(),
        RespondAndClose(visitor, UnavailableResponse(h.url), ctx->settings.lingerAfterError),
        asio::use_awaitable);
  }
}

}  // namespace holvo::server
