#include "server/join_loop.h"

#include "conn/logged_conn.h"

namespace holvo::server {
namespace asio = boost::asio;

namespace {

// Only a LoggedConn can change loops (its socket is registered anew with
// the other loop); MoveTo refuses while an operation is outstanding.
bool moveTo(const conn::ConnPtr& c, const asio::any_io_executor& to) {
  auto logged = std::dynamic_pointer_cast<conn::LoggedConn>(c);
  return logged && logged->MoveTo(to);
}

}  // namespace

bool MoveToLoop(const conn::ConnPtr& c, const asio::any_io_executor& loop) {
  return c->GetExecutor() == loop || moveTo(c, loop);
}

std::optional<asio::any_io_executor> JoinLoop(const conn::ConnPtr& visitor, const conn::ConnPtr& served) {
  asio::any_io_executor visitorLoop = visitor->GetExecutor();
  asio::any_io_executor servedLoop = served->GetExecutor();
  if (visitorLoop == servedLoop) return visitorLoop;
  if (moveTo(served, visitorLoop)) return visitorLoop;
  if (moveTo(visitor, servedLoop)) return servedLoop;
  return std::nullopt;
}

}  // namespace holvo::server
