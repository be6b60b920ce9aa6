// WriteBatch: a session writer's next write, as a list of pieces in frame
// order. Frame headers, nghttp2's own frames and small payloads are copied
// together; large payloads are referred to where they lie: an outbox chunk,
// which the batch holds until it is written, or a writer's lent buffer,
// whose writer waits until the batch is written (Lent, WrittenThrough) and
// is woken then. Batches are numbered, so that a writer can tell whether
// the one that referred to its buffer is done.
#pragma once

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "mux/stream.h"

namespace holvo::mux {

class WriteBatch {
 public:
  // Empties the batch and gives the next one its number.
  void Start();
  void Copy(const void* data, std::size_t n);
  // Copies a small payload, refers to a large one (held through chunk when
  // it is an outbox's); true when referred to.
  bool Payload(const char* data, std::size_t n, const Stream::Chunk* chunk);
  // A writer whose lent buffer the batch refers to.
  void Lent(std::shared_ptr<Stream> writer);
  std::size_t Bytes() const { return bytes_; }
  std::uint64_t Number() const { return number_; }
  // The pieces, valid until the next change.
  std::span<const boost::asio::const_buffer> Buffers();
  // The batch is written, or will never be: what it referred to goes back.
  void Done();
  // Batches up to this number are done.
  std::uint64_t WrittenThrough() const { return writtenThrough_; }

 private:
  struct Piece {
    const char* external = nullptr;  // null: copied_ from offset
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  std::string copied_;
  std::vector<Piece> pieces_;
  std::size_t bytes_ = 0;
  std::vector<Stream::Chunk> keep_;
  std::vector<std::shared_ptr<Stream>> lenders_;
  std::vector<boost::asio::const_buffer> buffers_;
  std::uint64_t number_ = 0;
  std::uint64_t writtenThrough_ = 0;
};

}  // namespace holvo::mux
