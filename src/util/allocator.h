// Tuning of the C library's allocator for a process that moves bytes.
#pragma once

namespace holvo::util {

// Tells the allocator to keep freed memory for reuse instead of giving it
// back to the kernel at every free: the record and copy buffers that come
// and go with each chunk would otherwise trim the heap again and again,
// and each trim interrupts every CPU that runs one of our threads (TLB
// shootdowns). Freed memory above 64 MiB still goes back. A release
// holvo is linked with jemalloc (src/CMakeLists.txt), which gives pages
// back on a timer rather than at a free, and this leaves it alone.
void KeepFreedMemoryForReuse();

}  // namespace holvo::util
