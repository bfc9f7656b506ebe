// Reading dump files back: the record-and-separator pairs the service writes, checked
// against the exact form it writes them in, with resynchronisation after damage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "tool/vardok-dump/byte_source.h"

namespace vardok {

// One record as it stands in the file. The views point into the reader's window and
// stay valid only during the callback.
struct DumpRecord {
  std::string_view tid;
  std::string_view time;
  uint16_t from = 0;
  uint16_t to = 0;
  uint8_t porc = 0;
  std::string_view message;  // the MessagePack map with its header; empty when absent
};

enum class PairStatus { kOk, kNeedMore, kBad };

// Parses one pair at the start of [data, data+size). kOk sets *rec and *length (the pair
// and its separator); kBad sets *why; kNeedMore when the bytes end inside the pair.
PairStatus ParsePair(const char* data, size_t size, DumpRecord* rec, size_t* length,
                     std::string* why);

// Called for damage: the offset where the unreadable bytes begin and the full text.
using DamageFn = std::function<void(uint64_t offset, const std::string& text)>;

// Reads every pair of src in order. After damage it reports once, then goes on from the
// next offset where a whole valid pair starts. Returns an error only when src fails.
// A pair larger than maxPair bytes counts as damage; memory stays within about maxPair.
commonpkg::Error ReadPairs(ByteSource& src, const std::function<void(const DumpRecord&)>& onRecord,
                           const DamageFn& onDamage, size_t maxPair = 64u << 20);

// Appends the record as one JSON line: keys "t","tm","fr","to","pc","ms" in file order.
void AppendRecordJson(const DumpRecord& rec, std::string* out);

}  // namespace vardok
