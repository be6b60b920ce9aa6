// CopyBuffer: the 64 KiB buffer a copy between two connections holds
// while bytes flow, taken when the source becomes readable and given back
// before it waits again. Each thread keeps the buffers of finished bursts
// for its next ones: with small requests every message is a burst, and
// freeing a block this large makes the allocator consolidate its free
// lists each time.
#pragma once

#include <cstddef>
#include <memory>

namespace holvo::conn {

class CopyBuffer {
 public:
  static constexpr std::size_t kSize = 64 * 1024;

  CopyBuffer();
  ~CopyBuffer();
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;

  char* data() { return bytes_.get(); }

 private:
  std::unique_ptr<char[]> bytes_;
};

// The copy buffers held at this moment by all copies of the process.
int CopyBuffersHeld();

}  // namespace holvo::conn
