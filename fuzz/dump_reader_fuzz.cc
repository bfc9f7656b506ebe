// Reads arbitrary bytes as a dump file, in small and large reads. Both must yield the same
// records and the same damage reports; a whole pair never claims more bytes than it was
// given, and a pair cut short always asks for more than it was given. The small reads
// are 1 to 16 bytes long, chosen by the input's last byte, so that every way of cutting
// a pair between reads is tried. Records written into a kept output block read the same.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "tool/vardok-dump/dump_reader.h"

namespace {

using vardok::MemorySource;

std::string readAll(std::string_view data, size_t chunk) {
  MemorySource src(data, chunk);
  std::string seen;
  const commonpkg::Error err = vardok::ReadPairs(
      src, [&](const vardok::DumpRecord& rec) { vardok::AppendRecordJson(rec, &seen); },
      [&](uint64_t offset, const std::string& text) {
        seen += std::to_string(offset) + " " + text + "\n";
      },
      4096);
  if (!err.ok()) std::abort();
  return seen;
}

// The same records written into one output block over the room earlier records left
// there, as the command's blocks take them, handed on every few hundred bytes.
std::string readIntoBlock(std::string_view data) {
  MemorySource src(data, 1 << 16);
  vardok::BufferString block(64, '#');
  size_t used = 0;
  std::string seen;
  auto handOn = [&] {
    seen.append(block.data(), used);
    used = 0;
  };
  const commonpkg::Error err = vardok::ReadPairs(
      src,
      [&](const vardok::DumpRecord& rec) {
        vardok::PutRecordJson(rec, &block, &used);
        if (used > 300) handOn();
      },
      [&](uint64_t offset, const std::string& text) {
        handOn();
        seen += std::to_string(offset) + " " + text + "\n";
      },
      4096);
  if (!err.ok()) std::abort();
  handOn();
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const size_t small = size == 0 ? 1 : 1 + data[size - 1] % 16;
  const std::string whole = readAll(bytes, 1 << 16);
  if (readAll(bytes, small) != whole || readIntoBlock(bytes) != whole) std::abort();
  vardok::DumpRecord rec;
  size_t length = 0;
  std::string why;
  const vardok::PairStatus status =
      vardok::ParsePair(bytes.data(), bytes.size(), &rec, &length, &why);
  if (status == vardok::PairStatus::kOk && length > size) std::abort();
  if (status == vardok::PairStatus::kNeedMore && length <= size) std::abort();
  return 0;
}
