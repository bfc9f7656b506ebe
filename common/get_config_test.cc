/*
 * Checks the JSON encoding of a request and the form of transaction identifiers without a broker.
 * Encodings are compared byte for byte; makeTID is tested with a fixed time, draw and time zone,
 * and getTID is sampled for range and spread. The time zone is process-wide state, so the fixture
 * saves TZ before each test and restores it afterwards.
 */
#include "common/get_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <regex>
#include <set>
#include <string>

namespace commonpkg {
namespace {

TEST(MarshalGetConfigTest, CompactObjectWithKeysInOrder) {
  struct Case {
    GetConfig conf;
    std::string want;
  };
  // Quotes, backslashes and control bytes must be escaped, while 0x7f, the slash, <, >, & and
  // multi-byte characters pass unchanged. The explicit length in the last case keeps the zero
  // byte, where a plain literal would end.
  const Case cases[] = {
      {{"vardok1-20240305090501-7", "vardok1", "Vardok", "", ""},
       R"({"TID":"vardok1-20240305090501-7","VnfName":"vardok1","VnfType":"Vardok","ID":"","ConfType":""})"},
      {{"", "", "", "", ""}, R"({"TID":"","VnfName":"","VnfType":"","ID":"","ConfType":""})"},
      {{"q\"b\\", "a\nb\tc\r", std::string("\x01\x1f\x7f", 3), "\xc3\xa9/<>&", "\b\f"},
       "{\"TID\":\"q\\\"b\\\\\",\"VnfName\":\"a\\nb\\tc\\r\",\"VnfType\":\"\\u0001\\u001f\x7f\","
       "\"ID\":\"\xc3\xa9/<>&\",\"ConfType\":\"\\b\\f\"}"},
      {{"", std::string("a\0b", 3), "", "", ""},
       R"({"TID":"","VnfName":"a\u0000b","VnfType":"","ID":"","ConfType":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const Result<std::string> got = MarshalGetConfig(c.conf);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got.value(), c.want);
  }
}

TEST(MarshalGetConfigTest, InvalidUtf8IsAnError) {
  const Result<std::string> got = MarshalGetConfig({"", "bad\xff", "Vardok", "", ""});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "json: invalid UTF-8 in string field VnfName");
}

class TidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = ::getenv("TZ");
    // Copied into a string, because a later setenv may invalidate the pointer getenv returned.
    savedTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    // An unset TZ must be unset again: an empty value would select UTC instead of the system's
    // zone.
    if (savedTz_.has_value()) {
      ::setenv("TZ", savedTz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // The tzset call matters because localtime_r is not required to notice a changed TZ by itself.
  static void setTz(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

 private:
  std::optional<std::string> savedTz_;
};

TEST_F(TidTest, LocalTimeAsFourteenDigitsAndNumberWithoutPadding) {
  // 2024-03-05 09:05:01 UTC
  const auto at = std::chrono::system_clock::from_time_t(1709629501);
  struct Case {
    const char* tz;
    uint32_t n;
    const char* want;
  };
  // In a POSIX TZ string a positive offset lies west of Greenwich. XXX-10 is thus ten hours ahead,
  // turning 09:05:01 into 19:05:01, and XXX+10 is ten behind, giving 23:05:01 on the day before.
  const Case cases[] = {
      {"UTC0", 7, "radius7-20240305090501-7"},       {"UTC0", 0, "radius7-20240305090501-0"},
      {"UTC0", 9998, "radius7-20240305090501-9998"}, {"XXX-10", 42, "radius7-20240305190501-42"},
      {"XXX+10", 42, "radius7-20240304230501-42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    setTz(c.tz);
    EXPECT_EQ(makeTID("radius7", at, c.n), c.want);
  }
}

TEST_F(TidTest, GetTidDrawsNumbersInRange) {
  const std::regex form(R"(^vardok1-(\d{14})-(0|[1-9]\d{0,3})$)");
  // About 9999 × (1 − e^−0.2), or 1813, different numbers are expected, so the limit of 1500
  // leaves wide room for chance but catches a stuck or narrow generator.
  std::set<int> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string tid = getTID("vardok1");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(tid, m, form)) << tid;
    const int n = std::stoi(m[2]);
    EXPECT_LE(n, 9998) << tid;
    seen.insert(n);
  }
  // 2000 uniform draws from 9999 values repeat some, but far from all.
  EXPECT_GT(seen.size(), 1500u);
}

}  // namespace
}  // namespace commonpkg
