/*
 * Checks that errors keep their identity while text is added around them. Two kinds are used:
 * ErrShared, known by its own node, and the ErrorIds, known by their address. The helpers parse,
 * twice and step form a call chain in which a failure climbs through TRY from one return type to
 * another.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/cancel.h"

namespace base {
namespace {

const Error ErrShared = New("shared");
constexpr ErrorId ErrIdA{"a"};
// Shares its text with ErrIdA on purpose, so a comparison by text would wrongly match.
constexpr ErrorId ErrIdB{"a"};

// Runs during static initialisation, before the library's files (where ErrCanceled
// lives) have run theirs.
const bool sharedErrorsWorkedEarly = [] {
  Error e = Wrap(ErrCanceled, "step: {}");
  return Is(e, ErrCanceled) && !Is(e, ErrDeadline) && !Is(Error(), ErrCanceled) && e.Message() == "step: context canceled";
}();

Result<int> parse(bool ok) {
  if (!ok) return Fail(Wrap(ErrShared, "parse: {}"));
  return 7;
}

Result<int> twice(bool ok) {
  int v = TRY(parse(ok));
  return v * 2;
}

Error step(bool ok) {
  // The value is dropped here; only a failure matters, and it turns from a Result's error into a
  // plain Error.
  TRY(twice(ok));
  return {};
}

TEST(Error, WrapKeepsIdentityThroughLayers) {
  // The cause fills the last placeholder, so the text grows from "a: shared" to "b: a: shared" and
  // then gains the model prefix.
  Error e = Wrap(Wrap(Wrap(ErrShared, "a: {}"), "b: {}"), "{}：{}", "模型");
  EXPECT_EQ(e.Message(), "模型：b: a: shared");
  EXPECT_TRUE(Is(e, ErrShared));
  EXPECT_FALSE(Is(e, New("shared")));  // same text, other identity
  EXPECT_FALSE(Is(Error(), ErrShared));
  EXPECT_TRUE(Wrap(Error(), "x: {}").ok());
}

TEST(Error, EmptyTargetMatchesNothing) {
  EXPECT_FALSE(Is(Error(), Error()));
  EXPECT_FALSE(Is(ErrShared, Error()));
  EXPECT_FALSE(Is(Error(ErrIdA), Error()));
}

TEST(Error, SharedIdsCompareByAddress) {
  Error a = ErrIdA;
  EXPECT_EQ(a.Message(), "a");
  EXPECT_EQ(fmt::format("{}", ErrIdA), "a");
  Error wrapped = Wrap(Wrap(a, "x: {}"), "y: {}");
  EXPECT_TRUE(Is(wrapped, ErrIdA));
  EXPECT_TRUE(Is(wrapped, a));               // a bare copy stands for its id
  EXPECT_TRUE(Is(wrapped, Error(ErrIdA)));   // so does another copy
  EXPECT_FALSE(Is(wrapped, ErrIdB));         // same text, other identity
  // The search starts at a's single node and goes down to causes, so it cannot meet the wrap built
  // above it.
  EXPECT_FALSE(Is(a, wrapped));              // a wrap is an identity of its own
  EXPECT_TRUE(Is(Wrap(wrapped, "z: {}"), wrapped));
  EXPECT_FALSE(Is(Error(), ErrIdA));
  EXPECT_FALSE(Is(New("a"), ErrIdA));
}

TEST(Error, SharedErrorsWorkDuringStaticInitialisation) { EXPECT_TRUE(sharedErrorsWorkedEarly); }

TEST(Error, TryPropagatesAndYields) {
  auto good = twice(true);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, 14);
  auto bad = twice(false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), ErrShared));
  Error e = step(false);
  EXPECT_TRUE(Is(e, ErrShared));
  // TRY passed the error through twice and step without adding text.
  EXPECT_EQ(e.Message(), "parse: shared");
  EXPECT_TRUE(step(true).ok());
}

struct Status {
  int code;
};

TEST(Error, PayloadFoundThroughWraps) {
  Error e = Wrap(Error::WithPayload("http 502", Status{502}), "call: {}");
  // The outer wrap has no payload of its own; As goes on to its cause and finds the Status there.
  ASSERT_NE(e.As<Status>(), nullptr);
  EXPECT_EQ(e.As<Status>()->code, 502);
  EXPECT_EQ(New("x").As<Status>(), nullptr);
  EXPECT_EQ(fmt::format("{}", e), "call: http 502");
}

}  // namespace
}  // namespace base
