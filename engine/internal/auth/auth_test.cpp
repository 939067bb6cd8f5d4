/*
 * Pins the exact edges of the auth helpers: secret length, token shape, account clean-up, expiry
 * parsing, and the limiter's window and sweeps. The limiter tests run on a hand-moved clock, so
 * ages of exactly one window, or a millisecond less, can be set without waiting. They judge sweeps
 * from outside, through the sorted key list and the count of keys looked at. The text tests are
 * mostly tables whose rows each isolate one rule.
 */
#include "auth/auth.h"

#include <algorithm>
#include <set>
#include <vector>

#include <gtest/gtest.h>


namespace auth {
namespace {

// True for an empty text, so callers check the length separately.
bool onlyOf(std::string_view s, std::string_view alphabet) {
  return std::all_of(s.begin(), s.end(), [&](char c) { return alphabet.find(c) != std::string_view::npos; });
}

TEST(Sealer, SecretLength) {
  struct Case {
    std::string secret;
    // The Chinese secret has only 6 characters but 18 bytes, which shows that bytes are counted.
    bool ok;
  } cases[] = {{std::string(15, 'k'), false}, {std::string(16, 'k'), true}, {"六个汉字密钥", true}, {"", false}};
  for (const Case& c : cases) {
    auto s = NewSealer(c.secret);
    EXPECT_EQ(s.has_value(), c.ok) << c.secret;
    if (!s) {
      EXPECT_TRUE(base::Is(s.error(), ErrShortSecret));
    }
  }
  EXPECT_EQ(NewSealer("short").error().Message(), "KR_SECRET 至少需要 16 个字符（在线版用它加密用户的 Orvane Key）");
}

TEST(Sealer, SealsFreshAndOpensOnlyUnderItsSecret) {
  base::Sealer s = *NewSealer("0123456789abcdef");
  std::string a = *s.Seal("sk-user-key");
  std::string b = *s.Seal("sk-user-key");
  EXPECT_NE(a, b);
  EXPECT_EQ(*s.Open(a), "sk-user-key");
  EXPECT_EQ(*s.Open(b), "sk-user-key");
  auto decoded = base::Base64Decode(a, {.pad = false});
  ASSERT_TRUE(decoded);
  // Sealing adds 28 bytes to the plaintext: 11 + 28 = 39 here.
  EXPECT_EQ(decoded->size(), std::string("sk-user-key").size() + 28);

  std::string changed = a;
  // Picks a letter that surely differs from the one in place. The 39 bytes encode to 52
  // characters, so index 20 exists.
  changed[20] = changed[20] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(s.Open(changed));
  // This secret is exactly 16 bytes, so NewSealer succeeds and only Open can fail.
  EXPECT_FALSE(NewSealer("another secret!!")->Open(a));
  // Eight characters decode to 6 bytes, fewer than the 28 that sealing adds.
  auto shortText = s.Open("AAAAAAAA");
  ASSERT_FALSE(shortText);
  EXPECT_EQ(shortText.error().Message(), "密文格式错误");
}

TEST(Tokens, RandomURLSafeAndHashedToHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    SessionToken t = *NewToken();
    EXPECT_EQ(t.Token.size(), 43u);
    EXPECT_TRUE(onlyOf(t.Token, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-")) << t.Token;
    EXPECT_EQ(t.Hash.size(), 64u);
    EXPECT_TRUE(onlyOf(t.Hash, "0123456789abcdef")) << t.Hash;
    EXPECT_EQ(t.Hash, HashToken(t.Token));
    EXPECT_TRUE(seen.insert(t.Token).second);
  }
  // A fixed digest pins the algorithm and the digit order, which comparing HashToken with itself
  // cannot.
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
}

// An address keeps its inner spaces and hyphens, while a number loses them. Only the 86 country
// code is dropped: the +1 number keeps its prefix.
TEST(AccountTexts, NormalizeAccount) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  User@Example.com ", "User@Example.com"},
      {" a b-c@x.com", "a b-c@x.com"},
      {"+86 138-0013-8000", "13800138000"},
      {"+86(138)0013\u00a08000", "13800138000"},
      {"8613800138000", "13800138000"},     // 13 characters beginning with 86
      {"+868613800138000", "13800138000"},  // "+86" first, then 13 characters: 86 again
      {"861380013800", "861380013800"},     // 12 characters: left alone
      {"13800138000", "13800138000"},
      {"+1 (555) 010-9999", "+15550109999"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeAccount(c.in), c.want) << c.in;
}

// The signature is a plain word, as TokenExpiry only counts that part and never decodes it.
std::string jwt(std::string_view claims) {
  return base::Base64Encode(R"({"alg":"HS256"})", {.url = true, .pad = false}) + "." +
         base::Base64Encode(claims, {.url = true, .pad = false}) + ".sig";
}

TEST(AccountTexts, TokenExpiry) {
  using std::chrono::system_clock;
  EXPECT_EQ(TokenExpiry(jwt(R"({"exp":1700000000})")), system_clock::time_point(std::chrono::seconds(1700000000)));
  // Each row breaks one condition. The four-part token carries a good exp, so only the part count
  // can reject it.
  struct Case {
    std::string name, token;
  } zero[] = {
      {"two parts", "a.b"},
      {"four parts", jwt(R"({"exp":1700000000})") + ".x"},
      {"not JSON", "a." + base::Base64Encode("not json", {.url = true, .pad = false}) + ".c"},
      {"not base64", "a.!!!.c"},
      {"exp 0", jwt(R"({"exp":0})")},
      {"exp negative", jwt(R"({"exp":-5})")},
      {"exp missing", jwt(R"({"sub":"1"})")},
      {"exp text", jwt(R"({"exp":"1700000000"})")},
  };
  for (const Case& c : zero) EXPECT_EQ(TokenExpiry(c.token), system_clock::time_point{}) << c.name;
}

TEST(AccountTexts, MaskLoginAccountAndTopupLink) {
  EXPECT_EQ(MaskPhone("13800138000"), "138****8000");
  EXPECT_EQ(MaskPhone("123456"), "123456");
  // Seven is the shortest length that gets masked; the first 3 and last 4 just meet.
  EXPECT_EQ(MaskPhone("1234567"), "123****4567");
  EXPECT_EQ(MaskPhone("一二三四五六七"), "一二三****四五六七");

  EXPECT_EQ(LoginAccount("+86 138 0013 8000", "a@x.com"), "13800138000");
  // Eleven digits, but not beginning with 1, so the e-mail address wins.
  EXPECT_EQ(LoginAccount("23800138000", "a@x.com"), "a@x.com");
  // With no e-mail to fall back on, the phone comes back as given, hyphen included.
  EXPECT_EQ(LoginAccount("555-0100", ""), "555-0100");
  EXPECT_EQ(LoginAccount("", "a@x.com"), "a@x.com");

  EXPECT_EQ(TopupURL("https://orvane.ai", "a.b+c/d="), "https://orvane.ai/login?token=a.b%2Bc%2Fd%3D&redirect=%2Fbilling");
  EXPECT_EQ(QueryEscape("a b~é"), "a+b~%C3%A9");
}

// fn() captures this, so the clock must stay in place and outlive the limiter that calls it. Each
// test declares it first, so it is destroyed last.
struct FakeClock {
  base::Clock::time_point now = base::Clock::time_point(std::chrono::hours(1000));
  std::function<base::Clock::time_point()> fn() {
    return [this] { return now; };
  }
};

TEST(Limiter, SlidingWindow) {
  FakeClock clk;
  Limiter l(20, std::chrono::minutes(10));
  l.SetClockForTesting(clk.fn());
  base::Clock::time_point first = clk.now;
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(l.Allow("1.2.3.4")) << i;
    clk.now += std::chrono::seconds(1);
  }
  EXPECT_FALSE(l.Allow("1.2.3.4"));
  EXPECT_TRUE(l.Allow("5.6.7.8"));  // keys are counted apart
  // The first hit exactly one window old no longer counts; refused attempts never did.
  clk.now = first + std::chrono::minutes(10) - std::chrono::milliseconds(1);
  EXPECT_FALSE(l.Allow("1.2.3.4"));
  clk.now = first + std::chrono::minutes(10);
  EXPECT_TRUE(l.Allow("1.2.3.4"));
  // Only the hit at 0 s has left. The one at 1 s is 9 min 59 s old, so the list is back at 20.
  EXPECT_FALSE(l.Allow("1.2.3.4"));
}

// An attempt taken back no longer counts; the others keep their times, so the window
// still ends where it did.
TEST(Limiter, ForgottenAttemptsNoLongerCount) {
  FakeClock clk;
  Limiter l(3, std::chrono::minutes(10));
  l.SetClockForTesting(clk.fn());
  base::Clock::time_point first = clk.now;
  std::vector<base::Clock::time_point> at(3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(l.Allow("1.2.3.4", &at[i])) << i;
    EXPECT_EQ(at[i], clk.now);
    clk.now += std::chrono::minutes(1);
  }
  EXPECT_FALSE(l.Allow("1.2.3.4"));
  // The hits were at 0, 1 and 2 minutes. Without the middle one there is room for one more at
  // minute 3, which fills the list again.
  l.Forget("1.2.3.4", at[1]);
  l.Forget("9.9.9.9", at[1]);  // a key with no hits: nothing
  EXPECT_TRUE(l.Allow("1.2.3.4"));
  EXPECT_FALSE(l.Allow("1.2.3.4"));
  l.Forget("1.2.3.4", at[1]);  // taken back once already: nothing more
  EXPECT_FALSE(l.Allow("1.2.3.4"));
  // The first attempt, never taken back, leaves the window at its time.
  clk.now = first + std::chrono::minutes(10);
  // Minute 0 drops out and minutes 2 and 3 remain, leaving room for exactly one.
  EXPECT_TRUE(l.Allow("1.2.3.4"));
  EXPECT_FALSE(l.Allow("1.2.3.4"));
}

TEST(Limiter, PrunesStaleKeysPastTheCap) {
  FakeClock clk;
  Limiter l(2, std::chrono::minutes(10));
  l.SetClockForTesting(clk.fn());
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(l.Allow("k" + std::to_string(i)));
  // Exactly one window later all 4096 keys count as stale, since the sweep drops ages equal to the
  // window too.
  clk.now += std::chrono::minutes(10);
  ASSERT_TRUE(l.Allow("fresh"));  // 4097 keys now; nothing pruned at 4096
  EXPECT_EQ(l.KeysForTesting().size(), 4097u);
  ASSERT_TRUE(l.Allow("again"));  // more than 4096: the stale ones go
  EXPECT_EQ(l.KeysForTesting(), (std::vector<std::string>{"again", "fresh"}));
}

// A sweep drops exactly the keys whose newest hit is a window old or older, whatever their
// earlier hits, and keeps a refused key's list.
TEST(Limiter, SweepDropsExactlyTheStaleKeys) {
  using std::chrono::minutes;
  using std::chrono::milliseconds;
  struct row {
    std::string key;
    std::vector<base::Clock::duration> ages;  // of its hits at the sweep, oldest first
    bool kept;
  };
  const std::vector<row> rows = {
      {"one hit a window old", {minutes(10)}, false},
      {"one hit older", {minutes(30)}, false},
      {"one hit just inside", {minutes(10) - milliseconds(1)}, true},
      {"old hit then a fresh one", {minutes(15), minutes(1)}, true},
      {"full and refused", {minutes(3), minutes(2)}, true},
      {"all hits stale", {minutes(12), minutes(11)}, false},
  };
  FakeClock clk;
  Limiter l(2, minutes(10));
  l.SetClockForTesting(clk.fn());
  const base::Clock::time_point sweep = clk.now + minutes(60);
  for (const row& r : rows) {
    for (auto age : r.ages) {
      // The clock jumps back between rows. That is harmless here because each key has its own list
      // and its ages run from oldest to newest.
      clk.now = sweep - age;
      ASSERT_TRUE(l.Allow(r.key)) << r.key;
    }
  }
  clk.now = sweep - minutes(2);
  // At this moment its hits are 1 and 0 minutes old, which fills the limit of 2. The refusal must
  // leave both in place.
  EXPECT_FALSE(l.Allow("full and refused"));
  // Filler keys, fresh at the sweep, take the map past the size where sweeps begin.
  for (size_t i = rows.size(); i <= 4096; ++i) ASSERT_TRUE(l.Allow("f" + std::to_string(i)));
  ASSERT_EQ(l.KeysForTesting().size(), 4097u);
  clk.now = sweep;
  ASSERT_TRUE(l.Allow("trigger"));
  auto keys = l.KeysForTesting();
  for (const row& r : rows) {
    EXPECT_EQ(std::binary_search(keys.begin(), keys.end(), r.key), r.kept) << r.key;
  }
  // Had the sweep dropped this list, the attempt would start afresh and be allowed.
  EXPECT_FALSE(l.Allow("full and refused")) << "its two hits still count";
}

// A flood of new keys costs the sweeps a few keys per attempt, not the whole map each time,
// and the stale keys still go.
TEST(Limiter, SweepsStayCheapAsKeysGrow) {
  constexpr size_t kAttempts = 60000;
  FakeClock clk;
  Limiter l(20, std::chrono::minutes(10));
  l.SetClockForTesting(clk.fn());
  ASSERT_TRUE(l.Allow("stale"));
  clk.now += std::chrono::minutes(10);
  for (size_t i = 0; i < kAttempts; ++i) {
    ASSERT_TRUE(l.Allow("10." + std::to_string(i)));
    // The whole flood spans 600 ms, less than the one-second rule, so after the first sweep only
    // growth can start another.
    if (i % 100 == 0) clk.now += std::chrono::milliseconds(1);  // 100 attempts a millisecond
  }
  // Sweeps come at 4097, 6144, 9216 and so on up to 46656 keys, 131777 looked at in all, against a
  // bound of 240000. Sweeping on every attempt past the cap would look at more than a billion.
  EXPECT_LE(l.SweptForTesting(), 4 * kAttempts);
  auto keys = l.KeysForTesting();
  EXPECT_FALSE(std::binary_search(keys.begin(), keys.end(), "stale"));
  EXPECT_EQ(keys.size(), kAttempts);
}

}  // namespace
}  // namespace auth
