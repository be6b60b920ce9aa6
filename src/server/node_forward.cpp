#include "server/node_forward.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "conn/join.h"
#include "conn/logged_conn.h"
#include "server/node_links.h"
#include "server/pages.h"
#include "server/strand_conn.h"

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

// On the link's own loop, where the visitor has moved (a join's chunks
// stay on one thread): the header in one write, then the visitor's bytes
// both ways. A link that fails the header's write gives way to another,
// which the visitor follows to its loop. False when none could be had.
asio::awaitable<bool> relayOn(std::shared_ptr<Forwarding> f, conn::LoggedConnPtr link, int attemptsLeft) {
  conn::IoResult written = co_await link->Write(asio::buffer(f->header));
  if (!written.ec) {
    f->ctx->metrics.Forwarded(f->protocol);
    co_await conn::Join(f->visitor, link);
    co_return true;
  }
  link->Debug("Failed to write a visitor's header: %s", written.ec.message());
  link->Close();
  f->failure = "the link closed";
  if (attemptsLeft == 0) co_return false;
  util::Result<conn::LoggedConnPtr> next = co_await f->ctx->nodeLinks->Take(f->ownerAddr);
  if (next.err) {
    f->failure = next.err.Message();
    co_return false;
  }
  auto visitor = std::dynamic_pointer_cast<conn::LoggedConn>(f->visitor);
  asio::any_io_executor loop = next.value->GetExecutor();
  visitor->MoveTo(loop);
  co_return co_await asio::co_spawn(loop, relayOn(f, next.value, attemptsLeft - 1), asio::use_awaitable);
}

// For a visitor that cannot move between loops: each of the link's
// operations is carried over to its loop.
asio::awaitable<bool> relayFrom(std::shared_ptr<Forwarding> f, conn::LoggedConnPtr first) {
  conn::LoggedConnPtr taken = std::move(first);
  for (int attempt = 0;; ++attempt) {
    auto link = std::make_shared<StrandConn>(taken);
    conn::IoResult written = co_await link->Write(asio::buffer(f->header));
    if (!written.ec) {
      f->ctx->metrics.Forwarded(f->protocol);
      co_await conn::Join(f->visitor, link);
      co_return true;
    }
    link->Close();
    f->failure = "the link closed";
    if (attempt + 1 == kLinkAttempts) co_return false;
    util::Result<conn::LoggedConnPtr> next = co_await f->ctx->nodeLinks->Take(f->ownerAddr);
    if (next.err) {
      f->failure = next.err.Message();
      co_return false;
    }
    taken = std::move(next.value);
  }
}

}  // namespace

asio::awaitable<void> ForwardVisitor(std::shared_ptr<ServerContext> ctx, conn::ConnPtr visitor,
                                     std::string ownerAddr, ForwardedVisitor header) {
  auto f = std::make_shared<Forwarding>(
      Forwarding{ctx, visitor, ownerAddr, header.protocol, EncodeNodeHeader(header)});
  bool relayed = false;
  util::Result<conn::LoggedConnPtr> taken{nullptr, util::Error("no links to other nodes")};
  if (ctx->nodeLinks) taken = co_await ctx->nodeLinks->Take(ownerAddr);
  if (taken.err) {
    f->failure = taken.err.Message();
  } else if (auto logged = std::dynamic_pointer_cast<conn::LoggedConn>(visitor);
             logged && logged->MoveTo(taken.value->GetExecutor())) {
    asio::any_io_executor loop = taken.value->GetExecutor();
    relayed = co_await asio::co_spawn(loop, relayOn(f, taken.value, kLinkAttempts - 1), asio::use_awaitable);
  } else {
    relayed = co_await relayFrom(f, taken.value);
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
