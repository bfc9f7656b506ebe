// Memory a search writes its output and reads into: fresh pages each cost a fault, and a
// search of a few seconds touches tens of megabytes of them.
#pragma once

#include <cstddef>
#include <string>

namespace vardok {

// Keeps what this process frees for its later buffers instead of handing it back to the
// system at once (the reader's buffers come and go with each part of an input). Called
// once, before reading starts.
void KeepFreedMemory();

// Room for n bytes of a buffer that will be filled whole: from kLargeBuffer bytes on a
// mapping of its own in whole 2 MiB pages, huge pages where the system offers them (one
// fault each instead of one per 4 KiB page), mapped at once; below that from the heap.
// Throws std::bad_alloc when there is no memory. FreeBuffer takes the same n back.
inline constexpr size_t kLargeBuffer = size_t{512} << 10;
char* AllocateBuffer(size_t n);
void FreeBuffer(char* p, size_t n) noexcept;
// The room a buffer asked for with n bytes has: all of its mapping.
size_t BufferRoom(size_t n);

// For containers of such buffers.
template <typename T>
struct BufferAllocator {
  using value_type = T;
  BufferAllocator() = default;
  template <typename U>
  explicit BufferAllocator(const BufferAllocator<U>&) {}
  T* allocate(size_t n) { return reinterpret_cast<T*>(AllocateBuffer(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept {
    FreeBuffer(reinterpret_cast<char*>(p), n * sizeof(T));
  }
  friend bool operator==(const BufferAllocator&, const BufferAllocator&) { return true; }
};

// Output blocks and the room records are written into.
using BufferString = std::basic_string<char, std::char_traits<char>, BufferAllocator<char>>;

}  // namespace vardok
