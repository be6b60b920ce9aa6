/*
 * Discards input until a read fails, which the timer's Close forces once the bound has passed.
 */
#include "conn/linger.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>

namespace holvo::conn {
namespace asio = boost::asio;

asio::awaitable<void> Linger(ConnPtr c, std::chrono::milliseconds bound) {
  asio::steady_timer deadline(c->GetExecutor(), bound);
  deadline.async_wait([c](boost::system::error_code ec) {
    // A cancelled wait arrives with ec set and closes nothing.
    if (!ec) c->Close();
  });
  char sink[4096];
  while (!(co_await c->Read(asio::buffer(sink))).ec) {
  }
  deadline.cancel();
}

}  // namespace holvo::conn
