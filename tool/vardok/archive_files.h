// The file operations and the names of the dump directory that the archive code's
// parts share: the move, the packing, the leftovers and the retention sweep. Nothing
// outside the archive code uses them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fd.h"

namespace vardok::archiving {

// Bytes read from a file per step when packing or copying.
inline constexpr size_t kReadBufferSize = 512 * 1024;
// Suffixes tried after a taken archive or staging name.
inline constexpr int kMaxNameSuffix = 1000;

// open(2) with O_CLOEXEC, tried again when interrupted.
commonpkg::UniqueFd openFile(const std::string& path, int flags, mode_t mode = 0);

commonpkg::Error syncDir(const std::string& dir);

// Removes path and everything under it, following no symbolic link. A missing path
// counts as removed.
bool removeTree(const std::string& path);

// Whether path names something, or cannot be told not to.
bool exists(const std::string& path);

// base, or base + "_" + k for a suffix k above 0.
std::string withSuffix(const std::string& base, int k);

// rename(2) that never replaces an existing name: 0, or the error number. Where the file
// system cannot refuse by itself, the name is looked at first; nothing else in the
// service makes names in the dump directory while the caller is at it.
int renameNoReplace(const std::string& from, const std::string& to);

// "<fileName>.<N>" with N a decimal number from 1 without leading zeros, else nullopt.
std::optional<uint64_t> rotatedNumber(std::string_view name, std::string_view fileName);

// The names in dir other than "." and "..", in byte order; dir itself must not be a
// symbolic link.
commonpkg::Result<std::vector<std::string>> listNames(const std::string& dir);

// The names a cycle gives its staging directory: "temp_" and a stamp with suffix.
bool isStagingName(std::string_view name);

// The name under which the archive msgdump_<base>.tar.gz is written until it is complete.
// The leading dot and the ending keep it from the retention sweep (names ending in
// ".tar.gz"), from the staging rules ("temp_") and from vardok-dump's listing of the
// dump directory ("msgdump_" and "msgdump.bin" names).
std::string partialArchiveName(const std::string& base);
bool isPartialArchiveName(std::string_view name);

}  // namespace vardok::archiving
