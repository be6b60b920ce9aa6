// MeteredConn: a visitor's connection as ServerMetrics sees it. Passes
// every operation through, counting the bytes read (from the visitor)
// and written (to it), and takes the time from its making to the first
// byte written: how long the tunnel took to begin its answer.
#pragma once

#include <chrono>

#include "conn/conn.h"

namespace holvo::server {

class ServerMetrics;

class MeteredConn final : public conn::Conn {
 public:
  MeteredConn(conn::ConnPtr inner, ServerMetrics& metrics, std::size_t protocol);

  log::PrefixLogger& GetLogger() override { return inner_->GetLogger(); }
  boost::asio::awaitable<conn::IoResult> Read(boost::asio::mutable_buffer buffer) override;
  boost::asio::awaitable<boost::system::error_code> WaitReadable() override { return inner_->WaitReadable(); }
  boost::asio::awaitable<conn::IoResult> Write(boost::asio::const_buffer buffer) override;
  void Close() override { inner_->Close(); }
  void Abort() override { inner_->Abort(); }
  util::Error CloseRead() override { return inner_->CloseRead(); }
  std::string Id() const override { return inner_->Id(); }
  void SetType(std::string type) override { inner_->SetType(std::move(type)); }
  boost::asio::ip::tcp::endpoint LocalAddr() const override { return inner_->LocalAddr(); }
  boost::asio::ip::tcp::endpoint RemoteAddr() const override { return inner_->RemoteAddr(); }
  boost::asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }

 private:
  const conn::ConnPtr inner_;
  ServerMetrics& metrics_;  // the server context's, which outlives its connections
  const std::size_t protocol_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  bool answered_ = false;  // one Write at a time: no lock
};

}  // namespace holvo::server
