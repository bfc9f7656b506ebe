#include "tool/vardok/gzip_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testing/test_support.h"
#include "tool/vardok/archive_fixture.h"

namespace vardok {
namespace {

using namespace testing;  // the archive fixture and the support of all tests

TEST(GzipWriterTest, EmptyMemberIsGoldenBytes) {
  TempDir dir;
  const std::string path = dir.path() + "e.gz";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  {
    commonpkg::Result<std::unique_ptr<GzipWriter>> gz = GzipWriter::New(fd, path);
    ASSERT_TRUE(gz.ok());
    ASSERT_TRUE(gz.value()->Close().ok());
    EXPECT_FALSE(gz.value()->Close().ok());
    EXPECT_FALSE(gz.value()->Write("x").ok());
  }
  ::close(fd);
  // ID1 ID2 CM FLG, MTIME 0, XFL 0, OS 255; an empty final block; CRC-32 0, length 0.
  const std::string golden(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff\x03\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00",
      20);
  EXPECT_EQ(ReadFile(path), golden);
}

TEST(GzipWriterTest, LargeStreamIsOneMemberThatGzipReads) {
  TempDir dir;
  const std::string path = dir.path() + "big.gz";
  const std::string data = randomBytes(700000, 1) + std::string(3000000, 'z');
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  {
    commonpkg::Result<std::unique_ptr<GzipWriter>> gz = GzipWriter::New(fd, path);
    ASSERT_TRUE(gz.ok());
    for (size_t off = 0; off < data.size(); off += 123457) {
      ASSERT_TRUE(gz.value()->Write(std::string_view(data).substr(off, 123457)).ok());
    }
    ASSERT_TRUE(gz.value()->Close().ok());
  }
  ::close(fd);
  const std::string raw = dir.Write("raw", data);
  int status = -1;
  run("gzip -dc " + path + " | cmp -s - " + raw, &status);
  EXPECT_EQ(status, 0);
  // One member, no trailing bytes.
  run("python3 -c 'import sys, zlib\nd = zlib.decompressobj(31)\nd.decompress(open(sys.argv[1], "
      "\"rb\").read())\nassert d.eof and not d.unused_data' " +
          path,
      &status);
  EXPECT_EQ(status, 0);
}

TEST(GzipWriterTest, WriteFailureNamesTheFile) {
  TempDir dir;
  const std::string path = dir.Touch("ro.gz");
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  commonpkg::Result<std::unique_ptr<GzipWriter>> gz = GzipWriter::New(fd, path);
  ASSERT_TRUE(gz.ok());
  const std::string want = "write " + path + ": Bad file descriptor";
  // Compressed output reaches the file only when the buffer fills or at the end.
  ASSERT_TRUE(gz.value()->Write("abc").ok());
  EXPECT_EQ(gz.value()->Close().text(), want);

  // A failure inside Write stays: the data given to it is gone once it returns.
  commonpkg::Result<std::unique_ptr<GzipWriter>> gz2 = GzipWriter::New(fd, path);
  ASSERT_TRUE(gz2.ok());
  {
    const std::string incompressible = randomBytes(1 << 20, 9);
    EXPECT_EQ(gz2.value()->Write(incompressible).text(), want);
  }
  EXPECT_EQ(gz2.value()->Write("more").text(), want);
  EXPECT_EQ(gz2.value()->Close().text(), want);
  ::close(fd);
}

}  // namespace
}  // namespace vardok
