// MemConn: an in-memory connection pair for tests. Bytes written to one end
// are read from the other, in order; writes never wait (the peer's inbound
// bytes are held without limit). Close behaves like a socket's: the peer's
// reads drain what was sent and then see eof, its writes fail with
// broken_pipe; the closed end's own pending read fails with
// operation_aborted and later operations with bad_descriptor. CloseRead
// makes the end's own reads see eof. Safe across threads; one reader and
// one writer per end at a time, as for every Conn.
//
//   auto [a, b] = test::NewMemConnPair(ex);                   // plain
//   auto [a, b] = test::NewMemConnPair(ex, {.maxReadChunk = 1}); // a reads byte by byte
//   auto [a, b] = test::NewMemConnPair(ex, {.failOperation = 2}); // a's 2nd Read/Write fails
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "conn/conn.h"

namespace holvo::test {

struct MemConnOptions {
  std::string type = "mem";  // the id is "<type>:<hex number>"
  // At most this many bytes per Read; 0 means no limit.
  std::size_t maxReadChunk = 0;
  // When > 0, this end's n-th Read or Write (counting both, from 1) fails
  // with connection_reset without moving any byte, and so does every later
  // one: a failed connection stays failed.
  int failOperation = 0;
  boost::asio::ip::tcp::endpoint localAddr{boost::asio::ip::address_v4::loopback(), 0};
  boost::asio::ip::tcp::endpoint remoteAddr{boost::asio::ip::address_v4::loopback(), 0};
};

class MemConn;
using MemConnPtr = std::shared_ptr<MemConn>;

std::pair<MemConnPtr, MemConnPtr> NewMemConnPair(boost::asio::any_io_executor ex, MemConnOptions a = {},
                                                 MemConnOptions b = {});

class MemConn final : public conn::Conn {
 public:
  struct Link;  // the state that the two ends share
  MemConn(std::shared_ptr<Link> link, int side, MemConnOptions options, boost::asio::any_io_executor ex);

  boost::asio::awaitable<conn::IoResult> Read(boost::asio::mutable_buffer buffer) override;
  boost::asio::awaitable<conn::IoResult> Write(boost::asio::const_buffer buffer) override;
  void Close() override;
  util::Error CloseRead() override;
  std::string Id() const override;
  void SetType(std::string type) override;
  boost::asio::ip::tcp::endpoint LocalAddr() const override { return options_.localAddr; }
  boost::asio::ip::tcp::endpoint RemoteAddr() const override { return options_.remoteAddr; }
  boost::asio::any_io_executor GetExecutor() const override { return executor_; }
  log::PrefixLogger& GetLogger() override { return logger_; }

  // True once Close was called on this end.
  bool Closed() const;

 private:
  bool failNow();  // counts the operation; true when it must fail

  std::shared_ptr<Link> link_;
  int side_;
  MemConnOptions options_;
  boost::asio::any_io_executor executor_;
  log::PrefixLogger logger_;
  unsigned number_;
  int operations_ = 0;
};

}  // namespace holvo::test
