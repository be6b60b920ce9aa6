// Tee: a Conn wrapper that hands a copy of everything read from the wrapped
// connection to its read copy and of everything written to it to its write
// copy, through synchronous pipes. Consumers of the copies pace the
// connection and must read each copy until it ends, or close its reading
// end (CloseRead) to stop being fed: a copy nobody takes is then skipped,
// and the connection itself goes on unharmed.
#pragma once

#include <memory>

#include "conn/conn.h"
#include "conn/pipe.h"

namespace holvo::conn {

class Tee : public Conn {
 public:
  explicit Tee(ConnPtr wrapped);
  // The copies' pipes on copies, the executor their readers run on, when
  // that is cheaper to wait on than the connection's own.
  Tee(ConnPtr wrapped, boost::asio::any_io_executor copies);

  // Reads from the wrapped connection; the bytes go to the read copy before
  // the read returns. An error (end of input included) ends the read copy.
  boost::asio::awaitable<IoResult> Read(boost::asio::mutable_buffer buffer) override;
  // The wrapped connection's; a failure ends the read copy, as in Read.
  boost::asio::awaitable<boost::system::error_code> WaitReadable() override;
  // Writes to the wrapped connection, then to the write copy. A failure
  // ends the write copy.
  boost::asio::awaitable<IoResult> Write(boost::asio::const_buffer buffer) override;
  // Copies everything from source through Write as Join does (chunks of
  // up to 64 KiB, a buffer only while data flows); the write copy ends
  // when the copy does. Returns bytes written and the
  // error (none at the source's end of input).
  boost::asio::awaitable<IoResult> ReadFrom(Conn& source);

  // The reading ends of the two copies (what was read from / written to the
  // connection). Buffered readers over them belong to the consumer.
  PipePtr ReadCopy() const { return readPipe_; }
  PipePtr WriteCopy() const { return writePipe_; }

  void Close() override { wrapped_->Close(); }
  void Abort() override { wrapped_->Abort(); }
  util::Error CloseRead() override { return wrapped_->CloseRead(); }
  std::string Id() const override { return wrapped_->Id(); }
  void SetType(std::string type) override { wrapped_->SetType(std::move(type)); }
  boost::asio::ip::tcp::endpoint LocalAddr() const override { return wrapped_->LocalAddr(); }
  boost::asio::ip::tcp::endpoint RemoteAddr() const override { return wrapped_->RemoteAddr(); }
  boost::asio::any_io_executor GetExecutor() const override { return wrapped_->GetExecutor(); }
  log::PrefixLogger& GetLogger() override { return wrapped_->GetLogger(); }

 private:
  // The wrapped connection first, then the write copy.
  boost::asio::awaitable<IoResult> writeThrough(boost::asio::const_buffer buffer);

  ConnPtr wrapped_;
  PipePtr readPipe_;
  PipePtr writePipe_;
};

std::shared_ptr<Tee> NewTee(ConnPtr wrapped);

}  // namespace holvo::conn
