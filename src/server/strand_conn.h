// StrandConn: a connection used from coroutines on another strand. Each
// operation is carried over to the connection's own strand and its
// result back, so a TLS stream never sees operations from two threads at
// once. holvod needs it because a visitor's connection and the proxy
// connection that serves it were accepted separately, each on its own
// strand, and are then joined.
#pragma once

#include "conn/conn.h"

namespace holvo::server {

class StrandConn final : public conn::Conn {
 public:
  explicit StrandConn(conn::ConnPtr inner) : inner_(std::move(inner)) {}

  boost::asio::awaitable<conn::IoResult> Read(boost::asio::mutable_buffer buffer) override;
  boost::asio::awaitable<conn::IoResult> Write(boost::asio::const_buffer buffer) override;
  boost::asio::awaitable<boost::system::error_code> WaitReadable() override;
  void Close() override { inner_->Close(); }
  void Abort() override { inner_->Abort(); }
  // Carried over to the connection's strand without waiting; a failure
  // there is not reported.
  util::Error CloseRead() override;
  std::string Id() const override { return inner_->Id(); }
  void SetType(std::string type) override;
  boost::asio::ip::tcp::endpoint LocalAddr() const override { return inner_->LocalAddr(); }
  boost::asio::ip::tcp::endpoint RemoteAddr() const override { return inner_->RemoteAddr(); }
  boost::asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  log::PrefixLogger& GetLogger() override { return inner_->GetLogger(); }

 private:
  conn::ConnPtr inner_;
};

}  // namespace holvo::server
