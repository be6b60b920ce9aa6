// Replaying a captured request against a tunnel's local service, for the
// web inspector. The capture records the replay like any other exchange.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "client/model.h"
#include "conn/logged_conn.h"

namespace holvo::client {
namespace asio = boost::asio;
using boost::system::error_code;

asio::awaitable<void> ClientModel::PlayRequest(mvc::Tunnel tunnel, std::string payload) {
  auto self = shared_from_this();
  // The connection, its tee and the capture's readers share one strand.
  co_await asio::co_spawn(proxyExecutor(), replay(std::move(tunnel), std::move(payload)),
                          asio::use_awaitable);
}

asio::awaitable<void> ClientModel::replay(mvc::Tunnel tunnel, std::string payload) {
  auto dialled = co_await conn::Dial(tunnel.LocalAddr, "prv", nullptr);
  if (dialled.err) {
    Warn("Failed to open private leg to %s: %v", tunnel.LocalAddr, dialled.err);
    co_return;
  }
  conn::ConnPtr c = dialled.value;
  if (tunnel.Protocol) {
    c = tunnel.Protocol->WrapConn(c, mvc::ConnectionContext{tunnel, "127.0.0.1", true});
  }

  // A service that neither answers nor closes is let go after a spell of
  // silence: closing the connection ends the pending read or write. Closing
  // the capture's tee also ends both of its copies, so the capture's
  // readers, which would otherwise wait for a next request, end too.
  asio::steady_timer idle(co_await asio::this_coro::executor);
  auto arm = [&idle, c, after = timings_.replayIdle] {
    idle.expires_after(after);  // cancels the previous wait
    idle.async_wait([c](error_code ec) {
      if (!ec) c->Close();
    });
  };

  arm();
  co_await c->Write(asio::buffer(payload));  // its result changes nothing
  std::vector<char> sink(32 * 1024);
  for (;;) {
    arm();
    if ((co_await c->Read(asio::buffer(sink))).ec) break;
  }
  idle.cancel();
  c->Close();
}

}  // namespace holvo::client
