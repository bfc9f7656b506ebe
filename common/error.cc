#include "common/error.h"

#include <cstring>

namespace commonpkg {

Error Error::Text(std::string text) {
  Error e;
  e.failed_ = true;
  e.text_ = std::move(text);
  return e;
}

Error Error::Sys(std::string_view op, std::string_view path, int errnum) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += msg;
  return Text(std::move(text));
}

std::string Substitute(std::string_view format, std::string_view text) {
  std::string out;
  out.reserve(format.size() + text.size());
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'v') {
      out += text;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

Error Error::Wrap(std::string_view format) const { return Text(Substitute(format, text_)); }

}  // namespace commonpkg
