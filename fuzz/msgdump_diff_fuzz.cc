// The record decoder against the frozen reference decoder (bench/oracle) on arbitrary
// bodies: both must give the same error text, or records whose encodings are the same
// bytes. The body is decoded as a caller's string holds it, NUL and spare room behind.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/oracle/frozen_codec.h"
#include "common/msgdump_log.h"

namespace {

using commonpkg::MsgdumpLog;

void check(bool cond) {
  if (!cond) std::abort();
}

std::string encodeAll(const std::vector<MsgdumpLog>& logs) {
  std::string out;
  for (const MsgdumpLog& log : logs) commonpkg::AppendMsgdumpPair(log, &out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::vector<MsgdumpLog> want;
  const commonpkg::Error wantErr = vardok::bench::frozen::DecodeMsgdumpLogs(body, &want);

  std::string held(body);
  held.reserve(size + commonpkg::kDecodePadding);
  std::vector<MsgdumpLog> got;
  const commonpkg::Error gotErr = commonpkg::DecodeMsgdumpLogs(held, &got, held.capacity() + 1);
  check(gotErr.text() == wantErr.text());
  check(encodeAll(got) == encodeAll(want));
  return 0;
}
