#include "util/allocator.h"

#include <malloc.h>

namespace holvo::util {

void KeepFreedMemoryForReuse() {
  // Setting either fixes both (glibc stops adapting them); blocks up to a
  // megabyte (chunks, records, captured bodies of most responses) come
  // from the heap and are reused, larger ones are mapped and unmapped.
  constexpr int kTrimThreshold = 64 << 20, kMmapThreshold = 1 << 20;
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}

}  // namespace holvo::util
