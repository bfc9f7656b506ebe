// Decodes arbitrary bodies, also where they lie with other bytes behind them. A body
// that decodes must encode, decode the same way a second time, and give back its text
// and integer fields when they are written out as JSON again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/msgdump_log.h"

namespace {

using commonpkg::MsgdumpLog;

void check(bool cond) {
  if (!cond) std::abort();
}

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::vector<MsgdumpLog> logs;
  const commonpkg::Error first = commonpkg::DecodeMsgdumpLogs(body, &logs);

  // Parsed where it lies, in a string whose spare room holds the body's own bytes again,
  // the body decodes the same way.
  std::string spare(body);
  spare += '\0';
  for (size_t i = 0; spare.size() < body.size() + commonpkg::kDecodePadding; ++i) {
    spare += size > 0 ? body[i % size] : ' ';
  }
  std::vector<MsgdumpLog> inPlace;
  const commonpkg::Error second =
      commonpkg::DecodeMsgdumpLogs(std::string_view(spare.data(), size), &inPlace, spare.size());
  check(second.text() == first.text() && inPlace == logs);
  if (const commonpkg::Error& err = first; !err.ok()) {
    check(logs.empty());
    // An error text quotes at most 64 bytes of the body (up to 4 times as long escaped).
    check(err.text().size() <= 400);
    return 0;
  }
  std::string encoded;
  for (const MsgdumpLog& log : logs) {
    const size_t before = encoded.size();
    commonpkg::AppendMsgdumpPair(log, &encoded);
    check(static_cast<unsigned char>(encoded[before]) == 0x86);
    check(std::string_view(encoded).substr(encoded.size() - 3) == commonpkg::kRecordSeparator);
  }

  std::vector<MsgdumpLog> again;
  check(commonpkg::DecodeMsgdumpLogs(body, &again).ok());
  check(again == logs);

  std::string rebuilt = "[";
  for (const MsgdumpLog& log : logs) {
    if (rebuilt.size() > 1) rebuilt += ',';
    rebuilt += "{\"t\":" + jsonString(log.Tid) + ",\"tm\":" + jsonString(log.Time) +
               ",\"fr\":" + std::to_string(log.From) + ",\"to\":" + std::to_string(log.To) +
               ",\"pc\":" + std::to_string(log.Porc) + "}";
  }
  rebuilt += "]";
  std::vector<MsgdumpLog> back;
  check(commonpkg::DecodeMsgdumpLogs(rebuilt, &back).ok());
  check(back.size() == logs.size());
  for (size_t i = 0; i < logs.size(); ++i) {
    check(back[i].Tid == logs[i].Tid && back[i].Time == logs[i].Time);
    check(back[i].From == logs[i].From && back[i].To == logs[i].To && back[i].Porc == logs[i].Porc);
  }
  return 0;
}
