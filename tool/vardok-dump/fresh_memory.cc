#include "tool/vardok-dump/fresh_memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace vardok {

void KeepFreedMemory() {
#ifdef __GLIBC__
  // Buffers up to this size come from the heap and go back to it; the heap's top is
  // handed back only beyond twice that.
  constexpr int kHeapBuffers = 32 << 20;
  mallopt(M_MMAP_THRESHOLD, kHeapBuffers);
  mallopt(M_TRIM_THRESHOLD, 2 * kHeapBuffers);
#endif
}

void PrefaultForWriting(char* data, size_t size) {
  constexpr uintptr_t kPage = 4096;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(data) + size) & ~(kPage - 1);
  if (to <= from) return;
  void* const at = reinterpret_cast<void*>(from);
#ifdef MADV_HUGEPAGE
  (void)madvise(at, to - from, MADV_HUGEPAGE);  // only advice
#endif
#ifdef MADV_POPULATE_WRITE
  (void)madvise(at, to - from, MADV_POPULATE_WRITE);  // older systems fault page by page
#endif
}

}  // namespace vardok
