/*
 * Turns one record into one line of text in the chosen output format. PutRecord fills a reusable
 * block and sends plain JSON straight to PutRecordJson; anything else goes through AppendRecord,
 * which picks the layout and is also the entry point for callers with an ordinary string. Times
 * pass through RecordNanos and then TimeText, and a time that does not parse still yields a line,
 * with a fallback in its place. The only state kept between calls is a scratch string per thread.
 */
#include "tool/vardok-dump/record_format.h"

#include <fmt/format.h>
#include <string.h>
#include <time.h>

#include <cstring>

#include "common/control_modules.h"
#include "common/json_text.h"
#include "common/msgpack_form.h"
#include "tool/vardok-dump/dump_input.h"

namespace vardok {
namespace {

using commonpkg::MsgpackReader;

// An id without a table entry comes out as its decimal number, so the column is never empty.
std::string moduleName(uint16_t id) {
  for (const commonpkg::ControlModule& m : commonpkg::kControlModules) {
    if (m.id == id) return std::string(m.shortName);
  }
  return std::to_string(id);
}

// The message as compact JSON, null when absent.
void appendMessage(const DumpRecord& rec, std::string* out) {
  if (rec.message.empty()) {
    out->append("null");
    return;
  }
  AppendMessageJson(rec.message, out);
}

// With file a.tar, entry b.log and offset 120 this gives "a.tar:b.log@120: "; the colon and entry
// are left out when there is no entry.
void appendSourcePrefix(const RecordSource& source, std::string* out) {
  out->append(Printable(source.file));
  if (!source.entry.empty()) {
    out->push_back(':');
    out->append(Printable(source.entry));
  }
  fmt::format_to(std::back_inserter(*out), "@{}: ", source.offset);
}

}  // namespace

bool RecordNanos(std::string_view time, int64_t* out) {
  // Nineteen digits reach at most 9999999999999999999, which fits in uint64_t, so the loop cannot
  // wrap; the check after it then rejects what int64_t cannot hold. On false, *out is left
  // untouched.
  if (time.empty() || time.size() > 19) return false;
  uint64_t v = 0;
  for (char c : time) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

std::string TimeText(int64_t nanos, bool local) {
  int64_t seconds = nanos / 1000000000, fraction = nanos % 1000000000;
  // Division truncates toward zero, so times before 1970 borrow a second: -1 becomes second -1
  // with fraction 999999999, printed as 23:59:59.999999999.
  if (fraction < 0) {
    fraction += 1000000000;
    --seconds;
  }
  const time_t when = static_cast<time_t>(seconds);
  struct tm t;
  if ((local ? ::localtime_r(&when, &t) : ::gmtime_r(&when, &t)) == nullptr) {
    return std::to_string(nanos);
  }
  char date[32];
  ::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &t);
  if (!local) return fmt::format("{}.{:09}Z", date, fraction);
  const long offset = t.tm_gmtoff;
  // The sign is split off so that hours and minutes are both positive: -12600 gives 3 and 210 % 60
  // = 30, printed as -03:30.
  const long abs = offset < 0 ? -offset : offset;
  return fmt::format("{}.{:09}{}{:02}:{:02}", date, fraction, offset < 0 ? '-' : '+', abs / 3600,
                     abs / 60 % 60);
}

void PutRecord(const DumpRecord& rec, const RecordSource& source, const FormatOptions& options,
               BufferString* block, size_t* used) {
  if (options.output == OutputFormat::kJson && !options.localTime && !options.withSource) {
    PutRecordJson(rec, block, used);
    return;
  }
  thread_local std::string line;
  line.clear();
  AppendRecord(rec, source, options, &line);
  // *used must not exceed the block's size, or this unsigned subtraction wraps and the block is
  // not grown.
  if (block->size() - *used < line.size()) block->resize(*used + line.size());
  std::memcpy(block->data() + *used, line.data(), line.size());
  *used += line.size();
}

void AppendRecord(const DumpRecord& rec, const RecordSource& source, const FormatOptions& options,
                  std::string* out) {
  // The time is read only where it is printed other than as "tm" stands: plain JSON
  // lines, the most common output, need no reading.
  const bool printsTime = options.output == OutputFormat::kJsonTime ||
                          options.output == OutputFormat::kShort ||
                          (options.output == OutputFormat::kJson && options.localTime);
  int64_t nanos = 0;
  // Also false when the format prints no converted time, so nanos may be used only where timed is
  // true.
  const bool timed = printsTime && RecordNanos(rec.time, &nanos);
  switch (options.output) {
    case OutputFormat::kJson:
    case OutputFormat::kJsonTime: {
      if (options.localTime && timed) {
        const std::string text = TimeText(nanos, true);
        // Only the copy's time changes, so "tm" itself carries the local text; text is declared
        // before it and outlives it.
        DumpRecord local = rec;
        local.time = text;
        AppendRecordJson(local, out);
      } else {
        AppendRecordJson(rec, out);
      }
      if (options.output == OutputFormat::kJson && !options.withSource) return;
      // Reopens the finished object so more members can follow; this relies on AppendRecordJson
      // ending in exactly these two bytes, which are put back at the end.
      out->resize(out->size() - 2);  // "}\n"
      if (options.output == OutputFormat::kJsonTime) {
        out->append(",\"time\":");
        if (timed) {
          commonpkg::AppendJsonString(TimeText(nanos, options.localTime), out);
        } else {
          out->append("null");
        }
      }
      if (options.withSource) {
        out->append(",\"file\":");
        commonpkg::AppendJsonString(source.file, out);
        if (!source.entry.empty()) {
          out->append(",\"entry\":");
          commonpkg::AppendJsonString(source.entry, out);
        }
        fmt::format_to(std::back_inserter(*out), ",\"offset\":{}", source.offset);
      }
      out->append("}\n");
      return;
    }
    case OutputFormat::kShort: {
      if (options.withSource) appendSourcePrefix(source, out);
      if (timed) {
        // "2025-03-01 09:00:00.123456": local, to the microsecond.
        std::string text = TimeText(nanos, true);
        text[10] = ' ';
        // Keeps 19 characters of date and time, the point and six of the nine fraction digits,
        // which also drops the zone offset.
        out->append(text, 0, 26);
      } else {
        out->append(Printable(rec.time.empty() ? "-" : rec.time));
      }
      fmt::format_to(std::back_inserter(*out), " {}->{} {} {} ", moduleName(rec.from),
                     moduleName(rec.to),
                     rec.porc == 0   ? "sent"
                     : rec.porc == 1 ? "received"
                                     : "pc=" + std::to_string(rec.porc),
                     rec.tid.empty() ? "-" : Printable(rec.tid));
      appendMessage(rec, out);
      out->push_back('\n');
      return;
    }
    case OutputFormat::kCat:
      if (options.withSource) appendSourcePrefix(source, out);
      appendMessage(rec, out);
      out->push_back('\n');
      return;
  }
}

}  // namespace vardok
