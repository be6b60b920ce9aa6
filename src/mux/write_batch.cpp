#include "mux/write_batch.h"

namespace holvo::mux {

namespace {

// A payload at least this large is written from where it lies; smaller
// ones are copied along with the frame headers around them.
constexpr std::size_t kReferFrom = 4 * 1024;

}  // namespace

void WriteBatch::Start() {
  copied_.clear();
  pieces_.clear();
  bytes_ = 0;
  ++number_;
}

void WriteBatch::Copy(const void* data, std::size_t n) {
  if (pieces_.empty() || pieces_.back().external) pieces_.push_back(Piece{nullptr, copied_.size(), 0});
  copied_.append(static_cast<const char*>(data), n);
  pieces_.back().size += n;
  bytes_ += n;
}

bool WriteBatch::Payload(const char* data, std::size_t n, const Stream::Chunk* chunk) {
  if (n < kReferFrom) {
    Copy(data, n);
    return false;
  }
  pieces_.push_back(Piece{data, 0, n});
  bytes_ += n;
  if (chunk && (keep_.empty() || keep_.back() != *chunk)) keep_.push_back(*chunk);
  return true;
}

void WriteBatch::Lent(std::shared_ptr<Stream> writer) {
  if (lenders_.empty() || lenders_.back() != writer) lenders_.push_back(std::move(writer));
}

std::span<const boost::asio::const_buffer> WriteBatch::Buffers() {
  buffers_.clear();
  for (const Piece& p : pieces_) buffers_.emplace_back(p.external ? p.external : copied_.data() + p.offset, p.size);
  return buffers_;
}

void WriteBatch::Done() {
  writtenThrough_ = number_;
  keep_.clear();
  for (auto& s : lenders_) s->wakeWriter();
  lenders_.clear();
}

}  // namespace holvo::mux
