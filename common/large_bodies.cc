#include "common/large_bodies.h"

#include <malloc.h>

#include <cstdlib>

namespace commonpkg {

// Hands memory freed by the calling thread back to the system. glibc keeps a large
// body's freed records in the arena of the thread that used them, mostly as small
// blocks waiting to be merged, and malloc_trim cuts back only the main arena's top.
// Freeing one block of 64 KiB or more merges the waiting blocks into the top of this
// thread's arena and cuts it back; malloc_trim then releases the free pages below
// blocks still in use, in every arena.
void returnFreedMemory() {
#ifdef __GLIBC__
  constexpr size_t kMergeTrigger = 64 << 10;  // glibc's FASTBIN_CONSOLIDATION_THRESHOLD
  void* volatile block = std::malloc(kMergeTrigger);
  std::free(block);
  malloc_trim(0);
#endif
}

void SetMallocForLargeBodies() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kWorkingSize));
#endif
}

}  // namespace commonpkg
