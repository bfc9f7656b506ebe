// Reads arbitrary bytes as a search index file, part by part as a search does, with the
// head's checksum inserted and the parts' checksums taken as matching, so that the
// parse goes past them, and the filters read where they lie, as a search maps them. An
// index the parse accepts writes back to bytes that read back the same (its source's
// identity, scan-only mark and damage behind the entries too), its blocks match queries
// as the copied blocks of the reparse do, and its access points load, without a crash.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "tool/vardok-dump/record_words.h"
#include "tool/vardok-dump/search_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  const commonpkg::Result<uint64_t> head = vardok::IndexHeadSize(bytes);
  if (!head.ok() || head.value() - 4 > bytes.size()) return 0;
  const uint32_t crc = vardok::Crc32(std::string_view(bytes).substr(0, head.value() - 4));
  bytes.insert(head.value() - 4, reinterpret_cast<const char*>(&crc), sizeof crc);
  commonpkg::Result<vardok::IndexData> index = vardok::ParseIndexHead(bytes, bytes.size());
  if (!index.ok()) return 0;
  vardok::IndexData& parsed = index.value();
  const auto held = std::make_shared<const std::string>(bytes);
  const std::string_view all(*held);
  parsed.filtersCrc = vardok::Crc32(all.substr(parsed.filtersAt, parsed.filtersSize));
  if (!vardok::LoadIndexFilters(all.substr(parsed.filtersAt, parsed.filtersSize), &parsed, held)
           .ok()) {
    std::abort();
  }
  parsed.wordsCrc = vardok::Crc32(all.substr(parsed.wordsAt, parsed.wordsSize));
  if (!vardok::LoadIndexWords(all.substr(parsed.wordsAt, parsed.wordsSize), &parsed, held).ok()) {
    std::abort();
  }
  for (vardok::StoredPoint& p : parsed.points) {
    p.storedCrc = vardok::Crc32(all.substr(p.storedAt, p.storedSize));
    if (!vardok::LoadIndexWindow(all.substr(p.storedAt, p.storedSize), &p).ok()) std::abort();
  }
  const std::string written = vardok::SerializeIndex(parsed);
  const commonpkg::Result<vardok::IndexData> back = vardok::ParseIndex(written);
  if (!back.ok() || vardok::SerializeIndex(back.value()) != written) std::abort();
  // What decides whether a search may use the index at all and what it reports besides
  // the blocks: the source's identity, the change time included, the mark that says to
  // scan the file, the damage behind its entries, and whether it holds word filters (an
  // older index keeps its form).
  if (!(back.value().source == parsed.source) || back.value().scanOnly != parsed.scanOnly ||
      back.value().endDamage != parsed.endDamage || back.value().hasWords != parsed.hasWords) {
    std::abort();
  }
  vardok::IndexQuery query;
  query.tids = {"radius1-20250301080000-17"};
  query.froms = {2};
  query.since = 1740816000000000000;
  vardok::IndexQuery words;
  words.words = {{{{vardok::WordHash("02:00:5e:00:00:07"), vardok::WordHash("sub7@isp.example")},
                   {vardok::WordHash("100.64.0.7")}}}};
  if (back.value().blocks.size() != parsed.blocks.size()) std::abort();
  for (size_t i = 0; i < parsed.blocks.size(); ++i) {
    const vardok::IndexBlock& b = parsed.blocks[i];
    const vardok::IndexBlock& copied = back.value().blocks[i];
    if (query.MayMatch(b) != query.MayMatch(copied) ||
        words.MayMatch(b) != words.MayMatch(copied)) {
      std::abort();
    }
  }
  for (const vardok::StoredPoint& p : parsed.points) {
    const commonpkg::Result<vardok::AccessPoint> point = p.Load();
    if (point.ok() && point.value().window.size() != p.windowSize) std::abort();
  }
  return 0;
}
