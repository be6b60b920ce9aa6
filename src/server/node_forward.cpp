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

// On the link's own loop: the header, with what was already read, in one
// write.
asio::awaitable<bool> writeHeader(conn::LoggedConnPtr link, const std::string& header) {
  conn::IoResult written = co_await link->Write(asio::buffer(header));
  if (!written.ec) co_return true;
  link->Debug("Failed to write a visitor's header: %s", written.ec.message());
  link->Close();
  co_return false;
}

}  // namespace

asio::awaitable<void> ForwardVisitor(std::shared_ptr<ServerContext> ctx, conn::ConnPtr visitor,
                                     std::string ownerAddr, ForwardedVisitor header) {
  const std::string encoded = EncodeNodeHeader(header);
  std::string failure = "no link";
  for (int attempt = 0; ctx->nodeLinks && attempt < kLinkAttempts; ++attempt) {
    util::Result<conn::LoggedConnPtr> taken = co_await ctx->nodeLinks->Take(ownerAddr);
    if (taken.err) {
      failure = taken.err.Message();
      break;
    }
    conn::LoggedConnPtr link = taken.value;
    asio::any_io_executor linkLoop = link->GetExecutor();
    if (!co_await asio::co_spawn(linkLoop, writeHeader(link, encoded), asio::use_awaitable)) {
      failure = "the link closed";
      continue;
    }
    // As with a proxy connection: the visitor moves to the link's loop so
    // that the relay's chunks stay on one thread.
    auto logged = std::dynamic_pointer_cast<conn::LoggedConn>(visitor);
    if (logged && logged->MoveTo(linkLoop)) {
      co_await asio::co_spawn(linkLoop, conn::Join(visitor, link), asio::use_awaitable);
    } else {
      co_await conn::Join(visitor, std::make_shared<StrandConn>(link));
    }
    co_return;
  }
  visitor->Info("Could not forward a visitor of %s to node %s: %s", header.url, ownerAddr, failure);
  if (header.protocol == "tcp") {
    visitor->Close();
  } else {
    co_await RespondAndClose(visitor, UnavailableResponse(header.url), ctx->settings.lingerAfterError);
  }
}

}  // namespace holvo::server
