// The gzip stream of the archives: the only user of zlib.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "tool/vardok/tar_writer.h"

namespace vardok {

// One gzip member (fixed header: no name, mtime 0, OS 255; deflate level 6) written
// with zlib into an open file. Not thread-safe; one owner.
class GzipWriter : public ByteSink {
 public:
  // Starts the member; fd stays owned by the caller, path names it in errors.
  static commonpkg::Result<std::unique_ptr<GzipWriter>> New(int fd, std::string path);
  ~GzipWriter() override;

  // After a failure every later call fails with that same error.
  commonpkg::Error Write(std::string_view data) override;
  // Writes the rest of the compressed data and the trailer and releases zlib's state.
  // The file is neither synced nor closed.
  commonpkg::Error Close();

 private:
  struct State;
  explicit GzipWriter(std::unique_ptr<State> state);
  commonpkg::Error drain();
  commonpkg::Error deflateAll(std::string_view data);
  std::unique_ptr<State> s_;
};

}  // namespace vardok
