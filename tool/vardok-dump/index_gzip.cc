/*
 * Packs an access point's window with zlib for the index and unpacks it again. The packed form is
 * stored without its original length, so the caller must keep that and pass it back.
 */
#include "tool/vardok-dump/index_gzip.h"

#include <zlib.h>

#include <algorithm>

namespace vardok {

using commonpkg::Error;
using commonpkg::Result;

namespace {

// Deflate refers back at most 32 KiB, so no window is longer.
constexpr size_t kWindow = 32768;

}  // namespace

std::string CompressWindow(std::string_view window) {
  uLongf size = compressBound(static_cast<uLong>(window.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(window.data()), static_cast<uLong>(window.size()),
                Z_BEST_SPEED) != Z_OK) {
    return std::string(window);  // cannot happen with compressBound's room
  }
  // compress2 has replaced the room in size with the length it wrote.
  out.resize(size);
  return out;
}

Result<std::string> UncompressWindow(std::string_view stored, size_t size) {
  if (size == 0) return std::string();
  std::string out(size, '\0');
  uLongf got = static_cast<uLongf>(size);
  // uncompress also succeeds on a shorter result, so got must equal size: 1000 bytes where 32768
  // were expected count as damage.
  if (size > kWindow ||
      uncompress(reinterpret_cast<Bytef*>(out.data()), &got,
                 reinterpret_cast<const Bytef*>(stored.data()),
                 static_cast<uLong>(stored.size())) != Z_OK ||
      got != size) {
    return Error::Text("damaged window");
  }
  return out;
}

}  // namespace vardok
