// ScriptConn: a connection whose peer follows a script. Reads hand out
// the script's pieces in order (a read never spans two pieces, so the
// pieces are where the peer's sends would split) and then the end of
// input; writes never wait and are collected. Unlike a socket pair it
// half-closes by itself: the peer keeps reading after its last piece, so
// everything written to it is kept.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "conn/conn.h"

namespace holvo::fuzz {

class ScriptConn final : public conn::Conn {
 public:
  ScriptConn(boost::asio::any_io_executor ex, std::vector<std::string_view> pieces, std::string type = "script");

  boost::asio::awaitable<conn::IoResult> Read(boost::asio::mutable_buffer buffer) override;
  boost::asio::awaitable<conn::IoResult> Write(boost::asio::const_buffer buffer) override;
  void Close() override { closed_ = true; }
  util::Error CloseRead() override;
  std::string Id() const override { return type_ + ":1"; }
  void SetType(std::string type) override { type_ = std::move(type); }
  boost::asio::ip::tcp::endpoint LocalAddr() const override { return address_; }
  boost::asio::ip::tcp::endpoint RemoteAddr() const override { return address_; }
  boost::asio::any_io_executor GetExecutor() const override { return executor_; }
  log::PrefixLogger& GetLogger() override { return logger_; }

  // Everything written, in order.
  const std::string& Written() const { return written_; }
  bool Closed() const { return closed_; }

 private:
  boost::asio::any_io_executor executor_;
  std::vector<std::string_view> pieces_;
  std::size_t next_ = 0;    // the piece being read
  std::size_t offset_ = 0;  // into that piece
  bool closed_ = false;
  bool readShut_ = false;
  std::string written_;
  std::string type_;
  boost::asio::ip::tcp::endpoint address_{boost::asio::ip::make_address_v4("192.0.2.7"), 50123};
  log::PrefixLogger logger_;
};

}  // namespace holvo::fuzz
