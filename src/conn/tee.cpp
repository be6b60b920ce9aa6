#include "conn/tee.h"

#include "conn/join.h"

namespace holvo::conn {

namespace asio = boost::asio;

Tee::Tee(ConnPtr wrapped) : Tee(wrapped, wrapped->GetExecutor()) {}

Tee::Tee(ConnPtr wrapped, asio::any_io_executor copies)
    : wrapped_(std::move(wrapped)), readPipe_(Pipe::New(copies)), writePipe_(Pipe::New(copies)) {}

std::shared_ptr<Tee> NewTee(ConnPtr wrapped) { return std::make_shared<Tee>(std::move(wrapped)); }

// A copy whose consumer has closed its reading end is simply no longer fed:
// the capture giving up on a connection must not cost the proxied stream a
// byte, so only the wrapped connection's own result is reported.
asio::awaitable<IoResult> Tee::Read(asio::mutable_buffer buffer) {
  IoResult r = co_await wrapped_->Read(buffer);
  if (r.n > 0) co_await readPipe_->Write(asio::buffer(buffer.data(), r.n));
  if (r.ec) readPipe_->CloseWrite();
  co_return r;
}

asio::awaitable<boost::system::error_code> Tee::WaitReadable() {
  boost::system::error_code ec = co_await wrapped_->WaitReadable();
  if (ec) readPipe_->CloseWrite();
  co_return ec;
}

asio::awaitable<IoResult> Tee::writeThrough(asio::const_buffer buffer) {
  IoResult r = co_await wrapped_->Write(buffer);
  if (r.ec) co_return r;
  co_await writePipe_->Write(buffer);
  co_return r;
}

asio::awaitable<IoResult> Tee::Write(asio::const_buffer buffer) {
  IoResult r = co_await writeThrough(buffer);
  if (r.ec) writePipe_->CloseWrite();
  co_return r;
}

// Write ends the write copy on a failure, and the end of the copy ends it
// otherwise.
asio::awaitable<IoResult> Tee::ReadFrom(Conn& source) {
  IoResult total = co_await Copy(source, *this);
  writePipe_->CloseWrite();
  co_return total;
}

}  // namespace holvo::conn
