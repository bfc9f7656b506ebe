// A streaming writer of POSIX ustar archives, as the archive cycle packs them: one
// header block per entry, the content filled to a multiple of 512 bytes, two zero
// blocks at the end and nothing after them. Entries above the ustar size limit get a
// pax extended header with a "size" record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vardok {

// Where a stream layer puts its bytes (the gzip stream, a file, a test buffer).
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes all of data or fails.
  virtual commonpkg::Error Write(std::string_view data) = 0;
};

// The fields of an entry that the archive carries; every other ustar field is empty
// or zero.
struct TarHeader {
  std::string name;   // at most 100 bytes
  uint32_t mode = 0;  // permission bits
  int64_t size = 0;
  int64_t mtime = 0;  // seconds since 1970-01-01 00:00:00 UTC
};

inline constexpr int64_t kTarBlockSize = 512;
// The largest size that the 12-byte ustar size field holds (11 octal digits).
inline constexpr int64_t kMaxUstarSize = 8589934591;

// Writes one archive into a sink. Not thread-safe; one owner. The sink must outlive
// the writer. After the first failure every call fails with that same error.
class TarWriter {
 public:
  explicit TarWriter(ByteSink& out) : out_(out) {}
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // Ends the previous entry (filling its last block) and starts a new one. The previous
  // entry must have received exactly its declared size.
  commonpkg::Error WriteHeader(const TarHeader& header);
  // Content of the current entry; more than its declared size is an error.
  commonpkg::Error Write(std::string_view data);
  // Ends the last entry and writes the two zero blocks. Further calls fail.
  commonpkg::Error Close();

 private:
  commonpkg::Error finishEntry();
  commonpkg::Error fail(commonpkg::Error e);

  ByteSink& out_;
  int64_t remaining_ = 0;  // content bytes the current entry still expects
  int64_t padding_ = 0;    // zero bytes that end the current entry's last block
  bool closed_ = false;
  commonpkg::Error failed_;
};

namespace detail {

// The 512-byte ustar header block of an entry (typeflag '0'). A size above
// kMaxUstarSize is written as 0: the pax header carries it.
commonpkg::Result<std::string> ustarHeaderBlock(const TarHeader& header, char typeflag = '0');
// The pax extended header that precedes an entry too large for the ustar size field:
// its header block named "PaxHeaders.0/<name>" and its records, filled to 512 bytes.
commonpkg::Result<std::string> paxSizeHeader(const TarHeader& header);
// One pax record, "<length> <key>=<value>\n", whose length counts itself.
std::string paxRecord(std::string_view key, std::string_view value);

}  // namespace detail
}  // namespace vardok
