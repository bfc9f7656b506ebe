#include "tool/vardok-dump/fresh_memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace vardok {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

size_t mappedSize(size_t n) { return (n + kHugePage - 1) & ~(kHugePage - 1); }

}  // namespace

void KeepFreedMemory() {
#ifdef __GLIBC__
  // Buffers up to this size come from the heap and go back to it; the heap's top is
  // handed back only beyond twice that.
  constexpr int kHeapBuffers = 32 << 20;
  mallopt(M_MMAP_THRESHOLD, kHeapBuffers);
  mallopt(M_TRIM_THRESHOLD, 2 * kHeapBuffers);
#endif
}

char* AllocateBuffer(size_t n) {
  if (n < kLargeBuffer) return static_cast<char*>(::operator new(n));
  const size_t size = mappedSize(n);
  if (size < n) throw std::bad_alloc();
  // A huge page needs an aligned start: map one page more and give back what lies
  // around the aligned part.
  void* const mapped =
      ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto begin = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (begin + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
  if (aligned > begin) ::munmap(mapped, aligned - begin);
  if (const uintptr_t tail = begin + kHugePage - aligned; tail > 0) {
    ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  }
  void* const at = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  (void)::madvise(at, size, MADV_HUGEPAGE);  // only advice
#endif
#ifdef MADV_POPULATE_WRITE
  // Older systems fault page by page as the buffer is filled.
  (void)::madvise(at, (n + 4095) & ~size_t{4095}, MADV_POPULATE_WRITE);
#endif
  return static_cast<char*>(at);
}

size_t BufferRoom(size_t n) { return n < kLargeBuffer ? n : std::max(n, mappedSize(n)); }

void FreeBuffer(char* p, size_t n) noexcept {
  if (n < kLargeBuffer) {
    ::operator delete(p);
    return;
  }
  ::munmap(p, mappedSize(n));
}

}  // namespace vardok
