/*
 * Runs each awaited operation as a small coroutine spawned on the inner connection's executor,
 * while CloseRead and SetType are only dispatched there and never awaited.
 */
#include "server/strand_conn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace holvo::server {
namespace asio = boost::asio;

namespace {

// Taking the pointer by value keeps the connection alive in this frame until the read ends; the
// buffer's memory is not owned and must outlast the await.
asio::awaitable<conn::IoResult> readOn(conn::ConnPtr c, asio::mutable_buffer buffer) {
  co_return co_await c->Read(buffer);
}

asio::awaitable<conn::IoResult> writeOn(conn::ConnPtr c, asio::const_buffer buffer) {
  co_return co_await c->Write(buffer);
}

asio::awaitable<boost::system::error_code> waitOn(conn::ConnPtr c) { co_return co_await c->WaitReadable(); }

}  // namespace

// co_spawn starts the operation on the connection's strand and resumes
// the caller on its own executor with the result.
asio::awaitable<conn::IoResult> StrandConn::Read(asio::mutable_buffer buffer) {
  co_return co_await asio::co_spawn(inner_->GetExecutor(), readOn(inner_, buffer), asio::use_awaitable);
}

asio::awaitable<conn::IoResult> StrandConn::Write(asio::const_buffer buffer) {
  co_return co_await asio::co_spawn(inner_->GetExecutor(), writeOn(inner_, buffer), asio::use_awaitable);
}

asio::awaitable<boost::system::error_code> StrandConn::WaitReadable() {
  co_return co_await asio::co_spawn(inner_->GetExecutor(), waitOn(inner_), asio::use_awaitable);
}

util::Error StrandConn::CloseRead() {
  asio::dispatch(inner_->GetExecutor(), [c = inner_] { c->CloseRead(); });
  // Success is returned whatever the dispatched call yields, since it may not have run yet.
  return {};
}

void StrandConn::SetType(std::string type) {
  // Mutable, so that the captured string can be moved on rather than copied.
  asio::dispatch(inner_->GetExecutor(),
                 [c = inner_, type = std::move(type)]() mutable { c->SetType(std::move(type)); });
}

}  // namespace holvo::server
