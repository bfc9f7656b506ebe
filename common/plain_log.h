// The plain log: one line per event on standard error, prefixed with the local
// date and time "YYYY/MM/DD HH:MM:SS ". Each line is written with a single
// write(2), so lines of different threads never mix. Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace commonpkg {

// Logs text as one line; a line feed is added unless text already ends in one.
void LogLine(std::string_view text);

// Writes text to standard output as it is (the retention sweep's one line).
void WriteStdout(std::string_view text);

// Quotes s in double quotes with special characters escaped, as a %q operand.
std::string Quote(std::string_view s);

// Replaces the destinations of the two writers above; tests use it to capture output.
// The sink receives whole lines, prefix included for the log. Pass nullptr to restore.
using LogSink = std::function<void(std::string_view)>;
void SetLogSinkForTest(LogSink stderrSink, LogSink stdoutSink);

}  // namespace commonpkg
