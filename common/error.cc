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

}  // namespace commonpkg
