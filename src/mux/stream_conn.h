// StreamConn: one CONNECT stream as a connection, so that joins, tees and
// capture treat a multiplexed visitor like one on a connection of its own.
// Close ends the stream once what was written has gone out; Abort resets
// it (RST_STREAM), and the peer's reset fails this side's reads with
// connection_reset. Addresses are those of the multiplexed connection.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "conn/conn.h"
#include "mux/session.h"
#include "mux/stream.h"

namespace holvo::mux {

class StreamConn final : public conn::Conn {
 public:
  StreamConn(std::shared_ptr<Session> session, std::shared_ptr<Stream> stream, std::string type);
  ~StreamConn() override;

  boost::asio::awaitable<conn::IoResult> Read(boost::asio::mutable_buffer buffer) override;
  boost::asio::awaitable<boost::system::error_code> WaitReadable() override;
  boost::asio::awaitable<conn::IoResult> Write(boost::asio::const_buffer buffer) override;
  void Close() override;
  void Abort() override;
  // A stream has no half of its own to shut: the reads simply end.
  util::Error CloseRead() override { return {}; }
  std::string Id() const override;
  void SetType(std::string type) override;
  boost::asio::ip::tcp::endpoint LocalAddr() const override { return session_->Conn()->LocalAddr(); }
  boost::asio::ip::tcp::endpoint RemoteAddr() const override { return session_->Conn()->RemoteAddr(); }
  boost::asio::any_io_executor GetExecutor() const override { return session_->GetExecutor(); }
  log::PrefixLogger& GetLogger() override { return logger_; }

  // The request's (answerer) or response's (opener) headers.
  const Headers& RequestHeaders() const { return stream_->headers; }
  // Moves them out, for an owner that reads them once: a stream that then
  // idles for minutes holds none. Call on the session's strand.
  Headers TakeRequestHeaders() { return std::exchange(stream_->headers, {}); }
  // The answerer's 200: data may flow both ways from now on.
  void Accept();

 private:
  void closeOnStrand(bool abort);

  std::shared_ptr<Session> session_;
  std::shared_ptr<Stream> stream_;
  std::string type_;
  log::PrefixLogger logger_;
};

}  // namespace holvo::mux
