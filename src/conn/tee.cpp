#include "conn/tee.h"

#include <boost/asio/error.hpp>
#include <vector>

namespace holvo::conn {

namespace asio = boost::asio;

namespace {
constexpr std::size_t kCopyChunk = 32 * 1024;
}

Tee::Tee(ConnPtr wrapped)
    : wrapped_(std::move(wrapped)),
      readPipe_(Pipe::New(wrapped_->GetExecutor())),
      writePipe_(Pipe::New(wrapped_->GetExecutor())) {}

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

asio::awaitable<IoResult> Tee::ReadFrom(Conn& source) {
  std::vector<char> chunk(kCopyChunk);
  IoResult total;
  for (;;) {
    IoResult r = co_await source.Read(asio::buffer(chunk));
    if (r.n > 0) {
      IoResult w = co_await writeThrough(asio::buffer(chunk.data(), r.n));
      total.n += w.n;
      if (w.ec) {
        total.ec = w.ec;
        break;
      }
    }
    if (r.ec) {
      if (r.ec != asio::error::eof) total.ec = r.ec;
      break;
    }
  }
  writePipe_->CloseWrite();
  co_return total;
}

}  // namespace holvo::conn
