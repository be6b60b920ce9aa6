// A synchronous in-memory pipe: a write returns only when readers have
// taken every byte; closing the writing end gives the reader the end of
// input once it has taken everything written before. Nothing is buffered
// in between. Both ends are used from coroutines and are safe across
// threads; each end serves one coroutine at a time (one reader, one writer).
// A close releases whoever waits on the other end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <memory>

#include "conn/conn.h"

namespace holvo::conn {

class Pipe {
 public:
  static std::shared_ptr<Pipe> New(boost::asio::any_io_executor ex);
  virtual ~Pipe() = default;

  // Reading end: at least one byte, or eof after CloseWrite, or an error
  // after CloseRead.
  virtual boost::asio::awaitable<IoResult> Read(boost::asio::mutable_buffer buffer) = 0;
  // Writing end: returns when every byte was taken; fails (broken pipe) once
  // the reading end is closed.
  virtual boost::asio::awaitable<IoResult> Write(boost::asio::const_buffer buffer) = 0;
  // Closes the writing end: the reader sees eof after the bytes in flight.
  virtual void CloseWrite() = 0;
  // Closes the reading end: pending and later writes fail.
  virtual void CloseRead() = 0;
};

using PipePtr = std::shared_ptr<Pipe>;

}  // namespace holvo::conn
