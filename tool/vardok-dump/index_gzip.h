// The zlib side of the search index beside GzipSource (which notes access points and
// reads from them): the compression of the points' windows, a format of the index.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "tool/vardok-dump/byte_source.h"

namespace vardok {

// A window compressed for storing in the index, and back (empty on damage: the caller
// holds the index's checksum, so this is only a second line of defence).
std::string CompressWindow(std::string_view window);
commonpkg::Result<std::string> UncompressWindow(std::string_view stored, size_t size);

}  // namespace vardok
