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
#include "tool/vardok-dump/fresh_memory.h"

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
  uint64_t offset = 0;       // of the pair's first byte in its source
  uint64_t length = 0;       // of the pair with its separator
  // The pair's bytes as they stand in the file, separator included: every text above
  // lies within them.
  std::string_view bytes = {};
  // The message nests less than MsgpackReader::kShallow deep, in the codec's forms only,
  // as ParsePair found it: it can be written in one flat pass.
  bool shallow = false;
};

enum class PairStatus { kOk, kNeedMore, kBad };

// Parses one pair at the start of [data, data+size). kOk sets *rec and *length (the pair
// and its separator); kBad sets *why unless why is null; kNeedMore when the bytes end inside the
// pair, with *length set to a number of bytes the pair needs at least (always more than size).
PairStatus ParsePair(const char* data, size_t size, DumpRecord* rec, size_t* length,
                     std::string* why);

// The longest pair the reader accepts. The broker takes bodies of up to 128 MiB, and a
// body grows at most 4.5-fold into MessagePack (a one-digit number becomes a float 64),
// so no pair the service writes comes near it.
inline constexpr size_t kMaxPair = size_t{640} << 20;

// Called for damage: the offset where the unreadable bytes begin and the full text.
using DamageFn = std::function<void(uint64_t offset, const std::string& text)>;

// Reads every pair of src in order. After damage (bytes that are no pair, a pair cut
// short by the end of src, a length that points past it) it reports once, then searches
// on from the next byte and goes on at the next offset where a whole valid pair starts.
// Returns an error only when src fails. A pair larger than maxPair bytes counts as
// damage. Time is linear in the size of src for the damage the service can leave;
// memory stays within a few times the longest pair read. startOffset is where src
// begins in the stream, for offsets in records and reports; reading from a pair's start
// yields what reading the whole stream yields from there on.
commonpkg::Error ReadPairs(ByteSource& src, const std::function<void(const DumpRecord&)>& onRecord,
                           const DamageFn& onDamage, size_t maxPair = kMaxPair,
                           uint64_t startOffset = 0);

// Appends the record as one JSON line: keys "t","tm","fr","to","pc","ms" in file order.
void AppendRecordJson(const DumpRecord& rec, std::string* out);

// Writes the record as AppendRecordJson does into *block from *used on, and moves *used
// past it. The bytes from *used to the block's size are room an earlier write made: they
// are written over, and the block grows (its new room filled first) only when a record
// needs more. For output blocks kept from record to record: a record goes straight in.
void PutRecordJson(const DumpRecord& rec, BufferString* block, size_t* used);

// Appends a record's "ms" (DumpRecord::message) as compact JSON, null when absent.
void AppendMessageJson(std::string_view message, std::string* out);

}  // namespace vardok
