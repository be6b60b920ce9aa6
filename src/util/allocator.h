// Tuning of the C library's allocator for a process that moves bytes.
#pragma once

namespace holvo::util {

// Tells the allocator to keep freed memory for reuse instead of giving it
// back to the kernel at every free: the record and copy buffers that come
// and go with each chunk would otherwise trim the heap again and again,
// and each trim interrupts every CPU that runs one of our threads (TLB
// shootdowns). Freed memory above 64 MiB still goes back.
void KeepFreedMemoryForReuse();

}  // namespace holvo::util
