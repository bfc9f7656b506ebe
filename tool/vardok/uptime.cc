#include "tool/vardok/uptime.h"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/control_modules.h"
#include "common/json_text.h"
#include "common/plain_log.h"
#include "common/rfc3339.h"

namespace vardok {
namespace {

using commonpkg::Error;
using commonpkg::Result;

// The modules in the order "all" reads them, by full name ("hc" is not one); each file
// is the name + "UpTime" and each reply key the name itself.
std::vector<std::string_view> selectModules(std::string_view name) {
  std::vector<std::string_view> selected;
  for (const commonpkg::ControlModule& m : commonpkg::kControlModules) {
    if (name == "all" || m.name == name) selected.push_back(m.name);
  }
  return selected;
}

struct FileContent {
  std::string bytes;
  bool truncated = false;  // the file holds more than kMaxUpTimeFileBytes
};

// Reads at most kMaxUpTimeFileBytes of path. O_NONBLOCK keeps a FIFO put in place of
// a start-time file from stalling the worker; regular files ignore it.
Result<FileContent> readCapped(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::Sys("open", path, errno);
  FileContent content;
  content.bytes.resize(kMaxUpTimeFileBytes);
  size_t got = 0;
  Error err;
  while (true) {
    // Once the buffer is full, one more byte tells whether the file goes on.
    char probe;
    char* dst = got < kMaxUpTimeFileBytes ? content.bytes.data() + got : &probe;
    const size_t want = got < kMaxUpTimeFileBytes ? kMaxUpTimeFileBytes - got : 1;
    const ssize_t n = ::read(fd, dst, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error::Sys("read", path, errno);
      break;
    }
    if (n == 0) break;
    if (got == kMaxUpTimeFileBytes) {
      content.truncated = true;
      break;
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (!err.ok()) return err;
  content.bytes.resize(got);
  return content;
}

// Decodes the query body as a JSON object and returns its "VnfName" when that is a
// string; no name when it is missing or of another type.
Result<std::optional<std::string>> decodeVnfName(std::string_view body) {
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(body);
  simdjson::dom::element doc;
  if (const auto code = parser.parse(padded).get(doc); code != simdjson::SUCCESS) {
    return Error::Text(std::string("query is not valid JSON: ") + simdjson::error_message(code));
  }
  simdjson::dom::object object;
  if (doc.get(object) != simdjson::SUCCESS) {
    return Error::Text("query is not a JSON object");
  }
  // With a repeated key the last one counts.
  std::optional<std::string> name;
  for (const simdjson::dom::key_value_pair field : object) {
    if (field.key != "VnfName") continue;
    std::string_view value;
    if (field.value.get(value) == simdjson::SUCCESS) {
      name = std::string(value);
    } else {
      name.reset();
    }
  }
  return name;
}

void handleQuery(const commonpkg::Delivery& query, commonpkg::Channel& ch,
                 const std::string& folder) {
  commonpkg::LogLine("vnfs start time request recieved!!");
  Result<std::optional<std::string>> name = decodeVnfName(query.body);
  if (!name.ok()) {
    commonpkg::LogLine("Error:  " + name.error().text());
    return;
  }
  if (!name.value().has_value()) return;
  // Without a reply queue the answer could only be dropped by the broker, so the
  // files are not even read.
  if (!query.replyTo.has_value() || query.replyTo->empty()) return;
  const std::string body = detail::encodeUpTimeReply(readUpTime(*name.value(), folder));
  commonpkg::PublishProperties properties;
  properties.contentType = "application/json";
  properties.correlationId = query.correlationId;
  const Error err = ch.PublishWithProperties("", *query.replyTo, properties, body);
  if (!err.ok()) commonpkg::LogLine("ERROR:  " + err.text());
}

// "+0530": sign, hours and minutes of an offset east of UTC.
std::string offsetText(int32_t offsetSeconds) {
  const char sign = offsetSeconds < 0 ? '-' : '+';
  const int32_t abs = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d%02d", sign, abs / 3600, abs / 60 % 60);
  return buf;
}

}  // namespace

void RunUptimeWorker(commonpkg::DeliveryQueue queries, commonpkg::Channel& ch,
                     const std::string& folder) {
  while (std::optional<commonpkg::Delivery> query = queries->Receive()) {
    handleQuery(*query, ch, folder);
  }
}

std::optional<UpTimeMap> readUpTime(std::string_view name, const std::string& folder) {
  const std::vector<std::string_view> modules = selectModules(name);
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) {
    const Error err = Error::Sys("stat", folder, errno);
    commonpkg::LogLine(std::string(folder) + "  folder doesnot exist!! " + err.text());
    return std::nullopt;
  }
  UpTimeMap result;
  for (std::string_view module : modules) {
    std::vector<std::string>& times = result[std::string(module)];
    const std::string path = folder + std::string(module) + "UpTime";
    Result<FileContent> content = readCapped(path);
    if (!content.ok()) {
      commonpkg::LogLine("Error reading file: " + content.error().text());
      continue;
    }
    if (content.value().truncated) {
      // The lines in the first part still count; the partial line at the cut is
      // dropped like any text after the last line feed.
      commonpkg::LogLine("Error reading file: read " + path + ": larger than " +
                         std::to_string(kMaxUpTimeFileBytes) + " bytes, the rest is ignored");
    }
    std::string_view rest = content.value().bytes;
    size_t badLines = 0;
    // Bytes after the last line feed belong to no line.
    for (size_t lf = rest.find('\n'); lf != std::string_view::npos; lf = rest.find('\n')) {
      Result<detail::Timestamp> t = detail::parseTimestamp(rest.substr(0, lf));
      if (t.ok()) {
        times.push_back(detail::formatTimestamp(t.value()));
      } else if (++badLines <= kMaxTimeParseLines) {
        commonpkg::LogLine("Error time parse:" + t.error().text());
      }
      rest.remove_prefix(lf + 1);
    }
    if (badLines > kMaxTimeParseLines) {
      commonpkg::LogLine("Error time parse:" + path + ": " +
                         std::to_string(badLines - kMaxTimeParseLines) +
                         " more invalid lines, not logged");
    }
  }
  return result;
}

namespace detail {

Result<Timestamp> parseTimestamp(std::string_view line) {
  if (line.size() > kMaxTimestampLength) {
    return Error::Text("parsing time: line of " + std::to_string(line.size()) +
                       " bytes is too long for a timestamp");
  }
  return commonpkg::ParseRfc3339(line, commonpkg::Rfc3339Grammar::kStrict);
}

std::string formatTimestamp(const Timestamp& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  std::string out = buf;
  if (t.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(t.nanos));
    std::string fraction = buf;
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += fraction;
  }
  const std::string offset = offsetText(t.offsetSeconds);
  out += ' ';
  out += offset;
  out += ' ';
  if (t.utc) {
    out += "UTC";
    return out;
  }
  // The zone name depends on the local zone's rules at that very instant, so a
  // summer offset is named CEST and a winter one CET.
  const time_t when = static_cast<time_t>(t.UnixSeconds());
  struct tm local;
  if (::localtime_r(&when, &local) != nullptr && local.tm_gmtoff == t.offsetSeconds &&
      local.tm_zone != nullptr) {
    out += local.tm_zone;
  } else {
    out += offset;
  }
  return out;
}

std::string encodeUpTimeReply(const std::optional<UpTimeMap>& result) {
  if (!result.has_value()) return "null";
  // std::map orders std::string keys bytewise, which is the order of the reply.
  std::string out = "{";
  bool firstKey = true;
  for (const auto& [key, times] : *result) {
    if (!firstKey) out += ',';
    firstKey = false;
    commonpkg::AppendJsonString(key, &out);
    out += ":[";
    bool firstTime = true;
    for (const std::string& time : times) {
      if (!firstTime) out += ',';
      firstTime = false;
      commonpkg::AppendJsonString(time, &out);
    }
    out += ']';
  }
  out += '}';
  return out;
}

}  // namespace detail
}  // namespace vardok
