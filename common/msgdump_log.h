// The message-dump record shared by the control-plane services: its JSON form as the
// modules send it, and its MessagePack form as the dump file stores it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/msgpack_form.h"

namespace commonpkg {

// A generic JSON object held in its MessagePack form: the encoded entries (each key as a
// text, then its value) one after the other, without the map header. Keys are unique;
// entries have no defined order. Numbers are float 64, texts never bin. The decoder
// encodes the entries straight into this buffer, so that they are not copied again.
struct MsgdumpMessage {
  // The least a buffer of entries grows to: most messages take a few hundred bytes.
  static constexpr size_t kMinEntriesCapacity = 64;

  Bytes entries{kMinEntriesCapacity};
  uint32_t count = 0;

  // Decodes one JSON object by the rules of a record's "ms" member. For tests and tools.
  static Result<MsgdumpMessage> FromJson(std::string_view object);

  // Compares the encodings: equal objects whose entries came in another order differ.
  bool operator==(const MsgdumpMessage&) const = default;
};

// One message-dump record: which message passed from which module to which, and when.
struct MsgdumpLog {
  std::string Tid;                        // "t": transaction identifier
  std::string Time;                       // "tm": nanoseconds since the epoch, as decimal text
  uint16_t From = 0;                      // "fr": module identifier of the sender
  uint16_t To = 0;                        // "to": module identifier of the receiver, 0 when none
  uint8_t Porc = 0;                       // "pc": 0 when published, 1 when consumed
  std::optional<MsgdumpMessage> Message;  // "ms": absent, or the message body

  bool operator==(const MsgdumpLog&) const = default;
};

// Decodes a delivery body (a JSON array of records, or null) into *out, replacing what it
// held; the storage of records already there is reused. All or nothing: on error *out is
// empty. Thread-safe; each thread keeps its own parser and buffers, and releases those
// beyond a small working size after a large body. Bodies above that size also share
// one byte budget while they are decoded, so that large bodies on many queues are not
// all expanded at once: a caller may wait for another thread's large body. Called by the
// message-dump consumers. Most bodies take a fast pass over simdjson's structural index
// (msgdump_scan.h); the rest, errors among them, the general decoder, with the same
// results. readable is how many bytes may be read from body.data(): a body
// followed by kDecodePadding readable bytes, the first of them NUL (as in a std::string
// with that much spare capacity), is parsed where it lies, others from a copy.
Error DecodeMsgdumpLogs(std::string_view body, std::vector<MsgdumpLog>* out, size_t readable = 0);

// Spare bytes behind a body that let the decoder parse it in place.
inline constexpr size_t kDecodePadding = 64;

// After the records were stored: when *logs holds more than a small working size
// (the records of a large body), empties it, releases that storage and hands the freed
// memory back to the system, so that one large body does not stay resident for the
// consumer's life. Called by the message-dump consumers after each store.
void TrimMsgdumpLogs(std::vector<MsgdumpLog>* logs);

// Appends the record's MessagePack form followed by kRecordSeparator to *out.
void AppendMsgdumpPair(const MsgdumpLog& log, std::string* out);

// Follows every record in the dump file: the MessagePack text "$$".
inline constexpr std::string_view kRecordSeparator{"\xa2$$", 3};

}  // namespace commonpkg
