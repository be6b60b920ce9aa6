/*
 * Lends copy buffers from a small stock kept by each thread, allocating only when it is empty, and
 * counts those held across all threads.
 */
#include "conn/copy_buffer.h"

#include <atomic>
#include <vector>

namespace holvo::conn {

namespace {

std::atomic<int> buffersHeld{0};

constexpr std::size_t kSparesPerThread = 2;
thread_local std::vector<std::unique_ptr<char[]>> spareBuffers;

}  // namespace

CopyBuffer::CopyBuffer() {
  if (spareBuffers.empty()) {
    bytes_.reset(new char[kSize]);
  } else {
    bytes_ = std::move(spareBuffers.back());
    spareBuffers.pop_back();
  }
  buffersHeld.fetch_add(1, std::memory_order_relaxed);
}

CopyBuffer::~CopyBuffer() {
  buffersHeld.fetch_sub(1, std::memory_order_relaxed);
  // The stock is that of the destroying thread; once it has two spares, the block is freed with
  // bytes_.
  if (spareBuffers.size() < kSparesPerThread) spareBuffers.push_back(std::move(bytes_));
}

int CopyBuffersHeld() { return buffersHeld.load(std::memory_order_relaxed); }

}  // namespace holvo::conn
