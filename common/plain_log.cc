/*
 * Funnels both log lines and raw standard output through emit, which hands the text to an
 * installed sink or else writes it to the matching descriptor. LogLine puts a local timestamp in
 * front first; WriteStdout passes its text on unchanged. The two sink pointers are the shared
 * state, read and replaced under sinkMu. Quote stands apart and touches none of it.
 */
#include "common/plain_log.h"

#include <time.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "common/fd.h"
#include "common/json_text.h"

namespace commonpkg {
namespace {

std::mutex sinkMu;
std::shared_ptr<LogSink> stderrSink;
std::shared_ptr<LogSink> stdoutSink;

void emit(std::string_view line, bool toStdout) {
  std::shared_ptr<LogSink> sink;
  {
    // The copy keeps the sink alive if another thread replaces it meanwhile, and the call runs
    // unlocked, so a sink may itself log without deadlock.
    std::lock_guard<std::mutex> lk(sinkMu);
    sink = toStdout ? stdoutSink : stderrSink;
  }
  if (sink) {
    (*sink)(line);
  } else {
    // Nowhere to report a failing log.
    (void)writeAll(toStdout ? STDOUT_FILENO : STDERR_FILENO, line);
  }
}

}  // namespace

void LogLine(std::string_view text) {
  std::string line;
  // 20 bytes of stamp plus one for the line feed.
  line.reserve(text.size() + 21);
  const time_t now = ::time(nullptr);
  struct tm tm;
  ::localtime_r(&now, &tm);
  char stamp[32];
  const size_t n = ::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  line.append(stamp, n);
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  emit(line, false);
}

void WriteStdout(std::string_view text) { emit(text, true); }

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // Remaining control bytes become two hex digits: 0x1b gives \x1b.
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Keep a well-formed UTF-8 sequence; escape each byte of a broken one.
    const size_t len = Utf8SequenceLength(s, i);
    // Zero means no valid sequence starts here; stepping one byte lets the scan resume at the
    // next.
    if (len != 0) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
    }
  }
  out += '"';
  return out;
}

void SetLogSinkForTest(LogSink errSink, LogSink outSink) {
  std::lock_guard<std::mutex> lk(sinkMu);
  // An empty function is stored as a null pointer, which emit takes as "use the descriptor".
  stderrSink = errSink ? std::make_shared<LogSink>(std::move(errSink)) : nullptr;
  stdoutSink = outSink ? std::make_shared<LogSink>(std::move(outSink)) : nullptr;
}

}  // namespace commonpkg
