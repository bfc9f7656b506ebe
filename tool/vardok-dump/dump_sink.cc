/*
 * Sorts records into hours and module columns and renders the counts as a text table. Each record
 * adds one to a module or "other" column and one to its row's total. The table is built as rows of
 * text first, since the column widths are known only once all the cells exist.
 */
#include "tool/vardok-dump/dump_sink.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>

#include "tool/vardok-dump/dump_command.h"

namespace vardok {

void CommandSink::count(const DumpRecord& rec) {
  int64_t t = 0;
  int64_t hour = kNoTime;
  if (RecordNanos(rec.time, &t)) {
    const int64_t seconds = t / 1000000000;
    // Reuses the last hour for records that fall in it, which saves the localtime_r call. The
    // starting value kNoTime is so far below any seconds value that the first record never
    // matches.
    if (seconds >= lastHour_ && seconds < lastHour_ + 3600) {
      hour = lastHour_;
    } else if (!options_.format.localTime) {
      hour = seconds - seconds % 3600;
    } else {
      // The local hour may start off the UTC hour (offsets like +05:30).
      const time_t when = static_cast<time_t>(seconds);
      struct tm local;
      // At +05:30, 00:10:05 UTC is 05:40:05 local; taking off 40 minutes and 5 seconds gives 23:30
      // UTC, which is 05:00 local.
      hour = ::localtime_r(&when, &local) != nullptr ? seconds - local.tm_min * 60 - local.tm_sec
                                                     : seconds - seconds % 3600;
    }
    if (hour != kNoTime) lastHour_ = hour;
  }
  std::array<uint64_t, kColumns>& row = counts_[hour];
  // Modules 1 to 8 go to columns 0 to 7; 0 and anything above 8 go to column 8.
  const size_t column = rec.from >= 1 && rec.from <= std::size(kModuleColumns)
                            ? rec.from - 1u
                            : std::size(kModuleColumns);
  ++row[column];
  ++row[kColumns - 1];
}

std::string CountTable(const Counts& counts, bool localTime) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> head = {localTime ? "hour (local)" : "hour (UTC)"};
  head.insert(head.end(), std::begin(kModuleColumns), std::end(kModuleColumns));
  head.push_back("other");
  head.push_back("total");
  rows.push_back(head);
  std::array<uint64_t, kColumns> total{};
  for (const auto& [hour, row] : counts) {
    std::vector<std::string> line;
    // Tested before the multiplication below, which would overflow for kNoTime. As the smallest
    // key, it comes first in the table.
    if (hour == kNoTime) {
      line.push_back("no time");
    } else if (localTime) {
      line.push_back(LocalTimeText(hour * 1000000000).substr(0, 13) + ":00" +
                     LocalTimeText(hour * 1000000000).substr(29));
    } else {
      const time_t when = static_cast<time_t>(hour);
      struct tm utc;
      char text[32] = "?";
      if (::gmtime_r(&when, &utc) != nullptr)
        ::strftime(text, sizeof text, "%Y-%m-%dT%H:00Z", &utc);
      line.push_back(text);
    }
    for (size_t c = 0; c < kColumns; ++c) {
      line.push_back(std::to_string(row[c]));
      total[c] += row[c];
    }
    rows.push_back(line);
  }
  std::vector<std::string> last = {"total"};
  for (uint64_t t : total) last.push_back(std::to_string(t));
  rows.push_back(last);
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) {
      if (c == 0) {
        out += fmt::format("{:<{}}", row[c], width[c]);
      } else {
        out += fmt::format("  {:>{}}", row[c], width[c]);
      }
    }
    out += '\n';
  }
  return out;
}

}  // namespace vardok
