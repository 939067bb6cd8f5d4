#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const Error ErrShared = New("shared");

Result<int> parse(bool ok) {
  if (!ok) return Fail(Wrap(ErrShared, "parse: {}"));
  return 7;
}

Result<int> twice(bool ok) {
  int v = TRY(parse(ok));
  return v * 2;
}

Error step(bool ok) {
  TRY(twice(ok));
  return {};
}

TEST(Error, WrapKeepsIdentityThroughLayers) {
  Error e = Wrap(Wrap(Wrap(ErrShared, "a: {}"), "b: {}"), "{}：{}", "模型");
  EXPECT_EQ(e.Message(), "模型：b: a: shared");
  EXPECT_TRUE(Is(e, ErrShared));
  EXPECT_FALSE(Is(e, New("shared")));  // same text, other identity
  EXPECT_FALSE(Is(Error(), ErrShared));
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_TRUE(Wrap(Error(), "x: {}").ok());
}

TEST(Error, TryPropagatesAndYields) {
  auto good = twice(true);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, 14);
  auto bad = twice(false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), ErrShared));
  Error e = step(false);
  EXPECT_TRUE(Is(e, ErrShared));
  EXPECT_EQ(e.Message(), "parse: shared");
  EXPECT_TRUE(step(true).ok());
}

struct Status {
  int code;
};

TEST(Error, PayloadFoundThroughWraps) {
  Error e = Wrap(Error::WithPayload("http 502", Status{502}), "call: {}");
  ASSERT_NE(e.As<Status>(), nullptr);
  EXPECT_EQ(e.As<Status>()->code, 502);
  EXPECT_EQ(New("x").As<Status>(), nullptr);
  EXPECT_EQ(fmt::format("{}", e), "call: http 502");
}

}  // namespace
}  // namespace base
