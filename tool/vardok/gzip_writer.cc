/*
 * Compresses a byte stream with zlib into a fixed buffer, which reaches the file descriptor only
 * when it is full or the stream is finished. Write feeds input through deflateAll and Close
 * finishes the stream; both empty the buffer through drain. The first error in Write is kept in
 * the shared state, and Close then returns it instead of finishing.
 */
#include "tool/vardok/gzip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <string>
#include <utility>

#include "common/fd.h"

namespace vardok {
namespace {

using commonpkg::Error;
using commonpkg::Result;

// Compressed bytes collected per write.
constexpr size_t kGzipOutSize = 256 * 1024;

}  // namespace

// Must stay at one address once New has set it up, because zlib keeps a pointer to header and
// next_out points into out. Moving the unique_ptr leaves the object in place.
struct GzipWriter::State {
  z_stream zs{};
  gz_header header{};
  int fd = -1;
  std::string path;
  bool ended = false;  // deflateEnd has run
  Error failed;        // the first failure; the stream is unusable from then on
  unsigned char out[kGzipOutSize];
};

GzipWriter::GzipWriter(std::unique_ptr<State> state) : s_(std::move(state)) {}

GzipWriter::~GzipWriter() {
  if (!s_->ended) (void)deflateEnd(&s_->zs);  // only after a failure or without Close()
}

Result<std::unique_ptr<GzipWriter>> GzipWriter::New(int fd, std::string path) {
  auto s = std::make_unique<State>();
  s->fd = fd;
  s->path = std::move(path);
  // windowBits 15 + 16 asks for the gzip wrapper; 8 is zlib's default memory level.
  const int rc = deflateInit2(&s->zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    return Error::Text("gzip: cannot start compressor: " + std::string(zError(rc)));
  }
  // A fixed header: no name, modification time 0, operating system "unknown".
  s->header.time = 0;
  s->header.xflags = 0;
  s->header.os = 255;
  s->header.hcrc = 0;
  if (deflateSetHeader(&s->zs, &s->header) != Z_OK) {
    // No GzipWriter owns the state yet, so its destructor cannot release zlib's memory.
    s->ended = true;
    (void)deflateEnd(&s->zs);
    return Error::Text("gzip: cannot set header");
  }
  s->zs.next_out = s->out;
  s->zs.avail_out = kGzipOutSize;
  return std::unique_ptr<GzipWriter>(new GzipWriter(std::move(s)));
}

Error GzipWriter::drain() {
  // avail_out counts free space: with 1000 bytes free, 262144 - 1000 = 261144 are written.
  const size_t n = kGzipOutSize - s_->zs.avail_out;
  Error e = commonpkg::writeAll(s_->fd, std::string_view(reinterpret_cast<const char*>(s_->out), n),
                                s_->path);
  s_->zs.next_out = s_->out;
  s_->zs.avail_out = kGzipOutSize;
  return e;
}

Error GzipWriter::Write(std::string_view data) {
  if (s_->ended) return Error::Text("gzip: write after close");
  if (!s_->failed.ok()) return s_->failed;
  Error e = deflateAll(data);
  // zlib must not keep pointing into the caller's buffer after the call.
  s_->zs.next_in = nullptr;
  s_->zs.avail_in = 0;
  if (!e.ok()) s_->failed = e;
  return e;
}

Error GzipWriter::deflateAll(std::string_view data) {
  while (!data.empty()) {
    // avail_in is an unsigned int; at 32 bits, a 5 GiB view goes in as 4294967295 bytes, then
    // 1073741825.
    const size_t take = std::min<size_t>(data.size(), UINT_MAX);
    s_->zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s_->zs.avail_in = static_cast<uInt>(take);
    while (s_->zs.avail_in > 0) {
      if (s_->zs.avail_out == 0) {
        if (Error e = drain(); !e.ok()) return e;
      }
      const int rc = deflate(&s_->zs, Z_NO_FLUSH);
      // Z_BUF_ERROR only means that no progress was possible, so it does not end the stream.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Error::Text("gzip: deflate: " + std::string(zError(rc)));
      }
    }
    data.remove_prefix(take);
  }
  return Error();
}

Error GzipWriter::Close() {
  if (s_->ended) return Error::Text("gzip: already closed");
  Error first = s_->failed;
  // Skipped after an earlier failure, but deflateEnd below still runs.
  while (first.ok()) {
    if (s_->zs.avail_out == 0) {
      if (Error e = drain(); !e.ok()) {
        first = e;
        break;
      }
    }
    // Z_OK here means the output space ran out, so the loop drains and calls again until
    // Z_STREAM_END.
    const int rc = deflate(&s_->zs, Z_FINISH);
    if (rc == Z_STREAM_END) {
      first = drain();
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      first = Error::Text("gzip: deflate: " + std::string(zError(rc)));
      break;
    }
  }
  s_->ended = true;
  const int rc = deflateEnd(&s_->zs);
  if (first.ok() && rc != Z_OK) first = Error::Text("gzip: end: " + std::string(zError(rc)));
  return first;
}

}  // namespace vardok
