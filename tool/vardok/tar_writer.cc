/*
 * Writes a tar archive to out_ as a stream: WriteHeader, then Write until the announced size is
 * reached, for each entry in turn, then Close. remaining_ and padding_ carry the open entry's
 * state between calls, and finishEntry settles them before the next header or the end of the
 * archive. An entry too large for the ustar size field gets a pax header in front that holds its
 * real size. A failed output write or an entry left short is kept in failed_ and returned by every
 * later call.
 */
#include "tool/vardok/tar_writer.h"

#include <algorithm>
#include <cstring>

namespace vardok {
namespace {

using commonpkg::Error;
using commonpkg::Result;

// One block of zeros serves both the padding, which is always shorter than a block, and the end of
// the archive.
constexpr char kZeros[kTarBlockSize] = {};

// Offsets and widths of the ustar fields that the archive fills.
constexpr size_t kNameOff = 0, kNameLen = 100;
// kIdLen is the width of the mode, uid, gid and device fields alike: seven octal digits and a NUL.
constexpr size_t kModeOff = 100, kIdLen = 8;
constexpr size_t kUidOff = 108, kGidOff = 116;
// Twelve bytes hold eleven octal digits, so the largest value is 8589934591.
constexpr size_t kSizeOff = 124, kTimeLen = 12;
constexpr size_t kMtimeOff = 136;
constexpr size_t kChksumOff = 148, kChksumLen = 8;
constexpr size_t kTypeOff = 156;
constexpr size_t kMagicOff = 257;
constexpr size_t kVersionOff = 263;
constexpr size_t kDevMajorOff = 329, kDevMinorOff = 337;

// Octal digits with leading zeros filling all but the last byte, which stays NUL.
bool putOctal(std::string& block, size_t off, size_t len, uint64_t value) {
  // Fills from the right, starting at the last byte but one: 0644 in a field of 8 becomes
  // "0000644" and the NUL. Whatever is left of value afterwards did not fit, and the result is
  // then false.
  for (size_t i = len - 1; i-- > 0;) {
    block[off + i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  return value == 0;
}

// The outer remainder turns a full block of padding into none: with 512-byte blocks, size 1000
// needs 24 bytes and 1024 needs 0. The size must not be negative.
int64_t paddingFor(int64_t size) { return (kTarBlockSize - size % kTarBlockSize) % kTarBlockSize; }

}  // namespace

namespace detail {

// A name of exactly 100 bytes fills its field with no NUL after it, which ustar allows; shorter
// ones end in the block's zeros.
Result<std::string> ustarHeaderBlock(const TarHeader& header, char typeflag) {
  if (header.name.empty() || header.name.size() > kNameLen) {
    return Error::Text("tar: invalid entry name " + header.name);
  }
  if (header.size < 0) return Error::Text("tar: negative size of " + header.name);
  std::string block(kTarBlockSize, '\0');
  std::memcpy(&block[kNameOff], header.name.data(), header.name.size());
  // The ustar fields cannot hold a time before 1970 or after 2242; such times are clamped.
  const int64_t kMaxTime = 077777777777;
  const int64_t mtime = std::clamp<int64_t>(header.mtime, 0, kMaxTime);
  // An oversized entry stores 0 here, and the pax record written before this block gives the real
  // size.
  const int64_t size = header.size > kMaxUstarSize ? 0 : header.size;
  if (!putOctal(block, kModeOff, kIdLen, header.mode)) {
    return Error::Text("tar: mode out of range for " + header.name);
  }
  (void)putOctal(block, kUidOff, kIdLen, 0);
  (void)putOctal(block, kGidOff, kIdLen, 0);
  (void)putOctal(block, kSizeOff, kTimeLen, static_cast<uint64_t>(size));
  (void)putOctal(block, kMtimeOff, kTimeLen, static_cast<uint64_t>(mtime));
  block[kTypeOff] = typeflag;
  // Six bytes take in the literal's closing NUL, which is part of the magic; the version field has
  // no NUL.
  std::memcpy(&block[kMagicOff], "ustar", 6);
  std::memcpy(&block[kVersionOff], "00", 2);
  (void)putOctal(block, kDevMajorOff, kIdLen, 0);
  (void)putOctal(block, kDevMinorOff, kIdLen, 0);
  // The checksum counts its own field as eight spaces.
  std::memset(&block[kChksumOff], ' ', kChksumLen);
  unsigned sum = 0;
  // The cast matters where char is signed: a name byte above 127 would otherwise be subtracted
  // from the sum.
  for (char c : block) sum += static_cast<unsigned char>(c);
  (void)putOctal(block, kChksumOff, 7, sum);
  // A length of 7 made putOctal write six digits and leave byte 6 as the space set above, so the
  // NUL and the final space are placed by hand. Six digits suffice, as 512 bytes of 255 add up to
  // only 130560.
  block[kChksumOff + 6] = '\0';
  block[kChksumOff + 7] = ' ';
  return block;
}

std::string paxRecord(std::string_view key, std::string_view value) {
  // For "size" and "8589934592" body is 17. The first guess of 18 has two digits, giving 19, which
  // agrees with itself: "19 size=8589934592". With a body of 98 the guess goes from 99 to 100 to
  // 101.
  const size_t body = 1 + key.size() + 1 + value.size() + 1;  // " key=value\n"
  // The length counts its own digits; adding a digit can carry into one more.
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
  std::string rec = std::to_string(len);
  rec += ' ';
  rec += key;
  rec += '=';
  rec += value;
  rec += '\n';
  return rec;
}

Result<std::string> paxSizeHeader(const TarHeader& header) {
  const std::string records = paxRecord("size", std::to_string(header.size));
  TarHeader pax;
  // The prefix takes 13 of the 100 name bytes, so an entry that needs this header can have a name
  // of at most 87.
  pax.name = "PaxHeaders.0/" + header.name;
  pax.mode = header.mode;
  // Counts the records alone; the padding after them is not part of the size.
  pax.size = static_cast<int64_t>(records.size());
  pax.mtime = header.mtime;
  Result<std::string> block = ustarHeaderBlock(pax, 'x');
  if (!block.ok()) return block.error();
  std::string out = std::move(block.value());
  out += records;
  out.append(static_cast<size_t>(paddingFor(pax.size)), '\0');
  return out;
}

}  // namespace detail

Error TarWriter::fail(Error e) {
  failed_ = e;
  return e;
}

Error TarWriter::finishEntry() {
  // Padding after too little data would shift every later header, so a short entry ends the
  // archive with an error.
  if (remaining_ > 0) {
    return fail(Error::Text("tar: missed writing " + std::to_string(remaining_) + " bytes"));
  }
  if (padding_ > 0) {
    Error e = out_.Write(std::string_view(kZeros, static_cast<size_t>(padding_)));
    if (!e.ok()) return fail(e);
    // Cleared so that a later call does not pad the same entry twice.
    padding_ = 0;
  }
  return Error();
}

Error TarWriter::WriteHeader(const TarHeader& header) {
  if (!failed_.ok()) return failed_;
  if (closed_) return Error::Text("tar: write after close");
  if (Error e = finishEntry(); !e.ok()) return e;
  // The pax header must come directly before the block it describes.
  if (header.size > kMaxUstarSize) {
    Result<std::string> pax = detail::paxSizeHeader(header);
    if (!pax.ok()) return pax.error();
    if (Error e = out_.Write(pax.value()); !e.ok()) return fail(e);
  }
  Result<std::string> block = detail::ustarHeaderBlock(header);
  if (!block.ok()) return block.error();
  if (Error e = out_.Write(block.value()); !e.ok()) return fail(e);
  // Set only once the header is out, and from the real size rather than the 0 an oversized entry's
  // block holds.
  remaining_ = header.size;
  padding_ = paddingFor(header.size);
  return Error();
}

Error TarWriter::Write(std::string_view data) {
  if (!failed_.ok()) return failed_;
  if (closed_) return Error::Text("tar: write after close");
  // Refused before any byte goes out and without setting failed_, so the caller can still write
  // the right amount.
  if (static_cast<int64_t>(data.size()) > remaining_) {
    return Error::Text("tar: write too long");
  }
  if (Error e = out_.Write(data); !e.ok()) return fail(e);
  remaining_ -= static_cast<int64_t>(data.size());
  return Error();
}

Error TarWriter::Close() {
  if (!failed_.ok()) return failed_;
  if (closed_) return Error::Text("tar: writer already closed");
  // Set before the last writes, so a Close that fails cannot be run again and append a second
  // ending.
  closed_ = true;
  if (Error e = finishEntry(); !e.ok()) return e;
  // Two blocks of zeros mark the end of a tar archive.
  if (Error e = out_.Write(std::string_view(kZeros, kTarBlockSize)); !e.ok()) return fail(e);
  if (Error e = out_.Write(std::string_view(kZeros, kTarBlockSize)); !e.ok()) return fail(e);
  return Error();
}

}  // namespace vardok
