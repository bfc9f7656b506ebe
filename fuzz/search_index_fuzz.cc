// Reads arbitrary bytes as a search index, with the checksum made to match so that the
// parse goes past it. An index the parse accepts writes back to the same bytes, its
// blocks can be matched against queries, and its access points loaded, without a crash.
#include <cstdint>
#include <cstring>
#include <string>

#include "tool/vardok-dump/search_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  const uint32_t crc = vardok::Crc32(bytes);
  bytes.append(reinterpret_cast<const char*>(&crc), sizeof crc);
  const commonpkg::Result<vardok::IndexData> index = vardok::ParseIndex(bytes);
  if (!index.ok()) return 0;
  if (vardok::SerializeIndex(index.value()) != bytes) std::abort();
  vardok::IndexQuery query;
  query.tids = {"radius1-20250301080000-17"};
  query.froms = {2};
  query.since = 1740816000000000000;
  for (const vardok::IndexBlock& b : index.value().blocks) (void)query.MayMatch(b);
  for (const vardok::StoredPoint& p : index.value().points) {
    const commonpkg::Result<vardok::AccessPoint> point = p.Load();
    if (point.ok() && point.value().window.size() != p.windowSize) std::abort();
  }
  return 0;
}
