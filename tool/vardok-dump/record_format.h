// How vardok-dump prints one record (--output, --local-time, --with-source).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tool/vardok-dump/dump_reader.h"

namespace vardok {

enum class OutputFormat {
  kJson,      // the record's keys as one JSON line
  kJsonTime,  // the same with "time": "tm" as RFC 3339
  kShort,     // one human line: time, modules, direction, TID, message
  kCat,       // the message only
};

struct FormatOptions {
  OutputFormat output = OutputFormat::kJson;
  bool localTime = false;
  bool withSource = false;
};

// Where a record was read: the file, the archive entry (empty outside archives) and the
// byte offset of the record in the file or entry.
struct RecordSource {
  std::string_view file;
  std::string_view entry;
  uint64_t offset = 0;
};

// Appends the record as one line ending in a newline.
void AppendRecord(const DumpRecord& rec, const RecordSource& source, const FormatOptions& options,
                  std::string* out);

// Writes the line AppendRecord appends into *block from *used on, and moves *used past
// it; the block's bytes from *used on are room, written over (see PutRecordJson).
void PutRecord(const DumpRecord& rec, const RecordSource& source, const FormatOptions& options,
               BufferString* block, size_t* used);

// "2025-03-01T09:00:00.123456789+01:00" in the local zone, or with Z in UTC.
std::string TimeText(int64_t nanos, bool local);

// "tm" as nanoseconds; false when it is no decimal number.
bool RecordNanos(std::string_view time, int64_t* out);

}  // namespace vardok
