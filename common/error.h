// Errors as values: an operation returns an Error (none, or one text) or a Result<T>.
// Callers that pass an error on put their own prefix before the full text, so one
// log line carries every prefix down to the operating system's own message.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace commonpkg {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // An error with the given text. An empty text still counts as an error.
  static Error Text(std::string text);
  // "open /x: No such file or directory": the operation, the path and strerror(errnum).
  // With an empty path: "open: No such file or directory".
  static Error Sys(std::string_view op, std::string_view path, int errnum);

  bool ok() const { return !failed_; }
  const std::string& text() const { return text_; }

  // The error with its text put in format's one "{}": Wrap("failed to rotate file: {}").
  Error Wrap(fmt::format_string<const std::string&> format) const {
    return Text(fmt::format(format, text_));
  }

 private:
  bool failed_ = false;
  std::string text_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  // The error; none when ok().
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace commonpkg
