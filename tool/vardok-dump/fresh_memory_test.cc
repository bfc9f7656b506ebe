#include "tool/vardok-dump/fresh_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace vardok {
namespace {

// Buffers on either side of where they get mappings of their own hold every byte they
// were given, side by side, until each is freed; a string of them keeps its bytes as it
// grows across that line.
TEST(FreshMemory, BuffersHoldAllTheirBytesSideBySide) {
  const size_t sizes[] = {1,
                          kLargeBuffer - 1,
                          kLargeBuffer,
                          (size_t{2} << 20) - 1,
                          size_t{2} << 20,
                          (size_t{2} << 20) + 1,
                          size_t{5} << 20};
  std::vector<char*> buffers;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    buffers.push_back(AllocateBuffer(sizes[i]));
    std::memset(buffers.back(), static_cast<int>('a' + i), sizes[i]);
  }
  for (size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(sizes[i]);
    const std::string want(sizes[i], static_cast<char>('a' + i));
    EXPECT_EQ(std::memcmp(buffers[i], want.data(), sizes[i]), 0);
    FreeBuffer(buffers[i], sizes[i]);
    // The buffers after it are untouched by its going.
    for (size_t j = i + 1; j < std::size(sizes); ++j) {
      EXPECT_EQ(buffers[j][0], static_cast<char>('a' + j));
      EXPECT_EQ(buffers[j][sizes[j] - 1], static_cast<char>('a' + j));
    }
  }

  BufferString text;
  std::string want;
  for (size_t i = 0; want.size() < (size_t{6} << 20); ++i) {
    const std::string piece = std::to_string(i) + ",";
    text += piece;
    want += piece;
  }
  EXPECT_TRUE(text == BufferString(want.begin(), want.end()));
}

}  // namespace
}  // namespace vardok
