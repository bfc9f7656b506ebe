// The record decoder's fast pass: one walk over simdjson's structural index (its stage 1)
// that checks the grammar and writes each record, "ms" straight into its MessagePack form.
// It takes only bodies that decode without error and without deep nesting; anything else
// it declines, and the general decoder in msgdump_log.cc decodes the body, error text and
// all. Used only by DecodeMsgdumpLogs, and by tests.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/msgdump_log.h"
#include "common/msgpack_form.h"
#include "common/repeated_keys.h"

namespace commonpkg {

// The walk reads stage 1's index through simdjson's internal parser interface, which is
// not part of its stable API; the build accepts only the versions it was tested with
// (CMakeLists.txt asks for the same range).
static_assert(simdjson::SIMDJSON_VERSION_MAJOR == 3 && simdjson::SIMDJSON_VERSION_MINOR == 0,
              "the record scanner was tested with simdjson 3.0 only");

// A container the fast pass has open inside a record's "ms": where its header goes, and
// what it has so far.
struct ScanFrame {
  uint32_t headerPos;  // the header's offset in the output (one byte kept for it)
  uint32_t mark;       // an object: where its entries start in the KeyMarks
  uint32_t count;      // a list: its elements
  bool object;
  KeySet set;  // an object: the hashes of its keys
};

// One thread's fast pass, with the buffers it reuses from one body to the next.
// Not thread-safe.
class RecordScanner {
 public:
  RecordScanner();
  ~RecordScanner();
  RecordScanner(const RecordScanner&) = delete;
  RecordScanner& operator=(const RecordScanner&) = delete;

  // Decodes the body at input (len bytes, followed by kDecodePadding readable bytes of
  // which the first is NUL) into *out, reusing its records' storage. False when the
  // pass declines the body: *out then holds no useful records.
  bool Scan(const char* input, size_t len, std::vector<MsgdumpLog>* out);

  // Frees each buffer that grew beyond the working size.
  void ReleaseLarge();

 private:
  std::unique_ptr<simdjson::internal::dom_parser_implementation> index_;
  Bytes ms_{MsgdumpMessage::kMinEntriesCapacity};  // the current record's "ms" entries
  std::string text_;                               // a string with escapes, resolved
  KeyMarks keys_;                                  // the entries of the objects being encoded
  std::unique_ptr<ScanFrame[]> frames_;            // the containers open inside "ms"
};

}  // namespace commonpkg
