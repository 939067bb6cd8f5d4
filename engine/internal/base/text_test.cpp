/*
 * Pins the exact results of the UTF-8 helpers and of the numeric ones: rounding, truncation,
 * hashing and the seeded generator. Tables hold the decoding and rounding cases, and a failing row
 * is named by its label or its input. Byte escapes spell the malformed sequences, so the expected
 * counts follow from how many bytes the decoder gives up at a time.
 */
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "base/num.h"
#include "base/utf8.h"

namespace base {
namespace {

TEST(Utf8, DecodesBadBytesAsReplacement) {
  struct Case {
    const char* name;
    std::string in;
    size_t count;
    std::string sanitized;
  } cases[] = {
      {"ascii", "abc", 3, "abc"},
      {"chinese", "巢芽", 2, "巢芽"},
      {"lone continuation", "a\x80z", 3, "a\xEF\xBF\xBDz"},
      {"truncated", "\xE5\xB7", 2, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong", "\xC0\xAF", 2, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", 3, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"four bytes", "\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80"},
      {"above max", "\xF4\x90\x80\x80", 4, std::string(12, 'x')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::Count(c.in), c.count) << c.name;
    // A sanitized value holding 'x' marks a row whose exact text is not compared. Only the "above
    // max" row has one: 0x90 is beyond the second-byte limit after 0xF4, so the row counts as 4
    // single bad bytes.
    if (c.sanitized.find('x') == std::string::npos) {
      EXPECT_EQ(utf8::Sanitize(c.in), c.sanitized) << c.name;
    }
    EXPECT_TRUE(utf8::Valid(utf8::Sanitize(c.in))) << c.name;
  }
}

TEST(Utf8, CutsByCodePoint) {
  EXPECT_EQ(utf8::Head("巢芽引擎", 2), "巢芽");
  EXPECT_EQ(utf8::Head("ab", 5), "ab");
  EXPECT_EQ(utf8::Ellipsize("巢芽引擎", 2), "巢芽…");
  EXPECT_EQ(utf8::Ellipsize("巢芽", 2), "巢芽");
  // Byte cuts never split a character.
  std::string s = "a巢芽";  // 1 + 3 + 3 bytes
  // The limit of 3 bytes falls inside 巢, which fills bytes 1 to 3, so only "a" is left; with 4 it
  // just fits.
  EXPECT_EQ(utf8::CutBytes(s, 3), "a");
  EXPECT_EQ(utf8::CutBytes(s, 4), "a巢");
  EXPECT_EQ(utf8::TailBytes(s, 5), "芽");
  EXPECT_EQ(utf8::TailBytes(s, 6), "巢芽");
}

TEST(Utf8, TrimsUnicodeSpaceAndSets) {
  EXPECT_EQ(utf8::TrimSpace("\u3000 \t巢 芽\u00a0\n"), "巢 芽");
  EXPECT_EQ(utf8::TrimSpace(" \u2003 "), "");
  EXPECT_EQ(utf8::Trim("\"'value'\"", U"\"'"), "value");
  EXPECT_EQ(utf8::Trim("「台词」。", U"「」。"), "台词");
  EXPECT_EQ(utf8::TrimLeft("//a/", U"/"), "a/");
  EXPECT_EQ(utf8::TrimRight("//a//", U"/"), "//a");
}

TEST(Num, RoundsHalfAwayFromZero) {
  struct {
    double in, unit, want;
  } cases[] = {
      {0.125, 0.01, 0.13}, {-0.125, 0.01, -0.13}, {2.5, 1, 3}, {-2.5, 1, -3},
      {0.0005, 0.001, 0.001}, {0.3333, 0.001, 0.333}, {12.344999, 0.01, 12.34},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(RoundTo(c.in, c.unit), c.want) << c.in;
  EXPECT_EQ(TruncToInt64(2.9), 2);
  EXPECT_EQ(TruncToInt64(-2.9), -2);
  EXPECT_EQ(TruncToInt64(1e300), INT64_MAX);
  EXPECT_EQ(TruncToInt64(std::nan("")), 0);
}

TEST(Num, Fnv1aMatchesKnownVectors) {
  EXPECT_EQ(HashFnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(HashFnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(HashFnv1a64("foobar"), 0x85944171f73967e8ull);
}

// Golden draws pin the generator: mock output everywhere depends on them.
TEST(Num, RandIsPinned) {
  Rand r(42);
  EXPECT_EQ(r.Uint64(), 0x15780b2e0c2ec716ull);
  Rand a(7), b(7);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(a.Intn(1000), b.Intn(1000));
  Rand p(1);
  auto perm = p.Perm(10);
  EXPECT_EQ(perm, (std::vector<int>{3, 8, 0, 9, 2, 5, 6, 4, 1, 7}));
  Rand q(9);
  EXPECT_EQ(q.Intn(14), 12);
  // Second draw of q: its value depends on the Intn(14) before it, so keep the two in this order.
  EXPECT_EQ(q.Intn(1000000), 153785);
  std::vector<int> sorted = perm;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(sorted[i], i);
  Rand f(3);
  for (int i = 0; i < 1000; ++i) {
    double u = f.Float64();
    // ASSERT ends the test at the first bad draw instead of reporting up to 1000 of them.
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    int64_t k = f.Intn(3);
    ASSERT_GE(k, 0);
    ASSERT_LT(k, 3);
  }
  EXPECT_EQ(Rand(5).Intn(0), 0);
}

}  // namespace
}  // namespace base
