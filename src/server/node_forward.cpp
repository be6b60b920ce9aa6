#include "server/node_forward.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "conn/join.h"
#include "conn/logged_conn.h"
#include "server/join_loop.h"
#include "server/node_links.h"
#include "server/pages.h"

namespace holvo::server {
namespace asio = boost::asio;

namespace {

// A link kept ready may have been closed by its node meanwhile: its
// header's write fails, and one more link is tried.
constexpr int kLinkAttempts = 2;

struct Forwarding {
  std::shared_ptr<ServerContext> ctx;
  conn::ConnPtr visitor;
  std::string ownerAddr;
  std::string protocol;
  std::string header;  // encoded, with what was already read
  std::string failure = "no link";
};

// On the loop of the join: the header in one write, then the visitor's
// bytes both ways. False when the link fails the header's write.
asio::awaitable<bool> relayOn(std::shared_ptr<Forwarding> f, conn::ConnPtr link) {
  conn::IoResult written = co_await link->Write(asio::buffer(f->header));
  if (written.ec) {
    link->Debug("Failed to write a visitor's header: %s", written.ec.message());
    link->Close();
    f->failure = "the link closed";
    co_return false;
  }
  f->ctx->metrics.Forwarded(f->protocol);
  co_await conn::Join(f->visitor, link);
  co_return true;
}

// On the visitor's loop: a link to the owner, joined with the visitor on
// one loop (a join's chunks stay on one thread).
asio::awaitable<bool> relayOverALink(std::shared_ptr<Forwarding> f) {
  util::Result<conn::LoggedConnPtr> taken = co_await f->ctx->nodeLinks->Take(f->ownerAddr);
  if (taken.err) {
    f->failure = taken.err.Message();
    co_return false;
  }
  conn::ConnPtr link = taken.value;
  std::optional<asio::any_io_executor> loop = JoinLoop(f->visitor, link);
  if (!loop) {
    link->Close();
    f->failure = "the link and the visitor cannot share a loop";
    co_return false;
  }
  co_return co_await asio::co_spawn(*loop, relayOn(f, link), asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> ForwardVisitor(std::shared_ptr<ServerContext> ctx, conn::ConnPtr visitor,
                                     std::string ownerAddr, ForwardedVisitor header) {
  auto f = std::make_shared<Forwarding>(
      Forwarding{ctx, visitor, ownerAddr, header.protocol, EncodeNodeHeader(header)});
  bool relayed = false;
  if (!ctx->nodeLinks) f->failure = "no links to other nodes";
  // A link kept ready may have been closed by its node meanwhile; the
  // visitor may have moved to a failed link's loop.
  for (int attempt = 0; ctx->nodeLinks && !relayed && attempt < kLinkAttempts; ++attempt) {
    relayed = co_await asio::co_spawn(visitor->GetExecutor(), relayOverALink(f), asio::use_awaitable);
  }
  if (relayed) co_return;
  visitor->Info("Could not forward a visitor of %s to node %s: %s", header.url, ownerAddr, f->failure);
  if (header.protocol == "tcp") {
    visitor->Close();
  } else {
    // On the visitor's loop, which may be a link's by now.
    co_await asio::co_spawn(
        visitor->GetExecutor(),
        RespondAndClose(visitor, UnavailableResponse(header.url), ctx->settings.lingerAfterError),
        asio::use_awaitable);
  }
}

}  // namespace holvo::server
