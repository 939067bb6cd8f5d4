/*
 * Checks sealing and base64 through their public functions: round trips, the error each kind of
 * bad input gets, and known encodings in both alphabets. Tests use real random nonces, so they
 * compare sizes and opened texts, not fixed sealed strings.
 */
#include "base/seal.h"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Sealer, RoundTripWithFreshNonce) {
  Sealer s("a-secret-of-enough-length");
  for (std::string plain : {std::string(""), std::string("sk-live-123"), std::string(300, 'k')}) {
    auto a = s.Seal(plain);
    auto b = s.Seal(plain);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b) << "each seal draws a new nonce";
    auto raw = Base64Decode(*a, {.pad = false});
    ASSERT_TRUE(raw);
    // 28 is the 12-byte nonce plus the 16-byte tag.
    EXPECT_EQ(raw->size(), plain.size() + 28);
    for (const auto& sealed : {*a, *b}) {
      auto back = s.Open(sealed);
      ASSERT_TRUE(back) << back.error().Message();
      EXPECT_EQ(*back, plain);
    }
  }
}

TEST(Sealer, RefusesChangedForeignAndMalformedTexts) {
  Sealer s("a-secret-of-enough-length");
  std::string sealed = *s.Seal("sk-live-123");
  // Swapping one middle character for another letter of the alphabet keeps the base64 valid, so
  // the refusal must come from the tag. Here 39 bytes make 52 characters, and character 26 falls
  // within the ciphertext.
  std::string changed = sealed;
  changed[changed.size() / 2] = changed[changed.size() / 2] == 'A' ? 'B' : 'A';

  auto foreign = Sealer("another-secret-entirely").Open(sealed);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(Is(foreign.error(), ErrSealedAuth));

  auto tampered = s.Open(changed);
  ASSERT_FALSE(tampered);
  EXPECT_TRUE(Is(tampered.error(), ErrSealedAuth));

  auto tiny = s.Open("abcdefgh");  // 6 bytes: shorter than the nonce
  ASSERT_FALSE(tiny);
  EXPECT_TRUE(Is(tiny.error(), ErrSealedFormat));
  EXPECT_EQ(tiny.error().Message(), "密文格式错误");

  auto noTag = s.Open(Base64Encode(std::string(20, 'x'), {.pad = false}));  // nonce but no whole tag
  ASSERT_FALSE(noTag);
  EXPECT_TRUE(Is(noTag.error(), ErrSealedAuth));

  // The '-' at index 2 belongs only to the URL-safe alphabet, so decoding stops there.
  auto notBase64 = s.Open("sk-live-123");
  ASSERT_FALSE(notBase64);
  EXPECT_EQ(notBase64.error().Message(), "illegal base64 data at input byte 2");
}

TEST(Base64, BothAlphabetsWithAndWithoutPadding) {
  struct Row {
    std::string in;
    Base64Opts opts;
    std::string want;
  };
  // The bytes fb ff split into indexes 62, 63 and 60, which reaches both characters where the
  // alphabets differ.
  const Row rows[] = {
      {"", {}, ""},
      {"f", {}, "Zg=="},
      {"fo", {}, "Zm8="},
      {"foo", {}, "Zm9v"},
      {"fo", {.pad = false}, "Zm8"},
      {"\xfb\xff", {}, "+/8="},
      {"\xfb\xff", {.url = true, .pad = false}, "-_8"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(Base64Encode(r.in, r.opts), r.want) << r.want;
    auto back = Base64Decode(r.want, r.opts);
    ASSERT_TRUE(back) << r.want;
    EXPECT_EQ(*back, r.in);
  }
  // Refused in turn: missing padding, unwanted padding, the wrong alphabet, a lone character, and
  // left-over bits that are not zero ('9' is 61, ending in 01).
  for (auto [text, opts] : {std::pair{"Zm8", Base64Opts{}}, std::pair{"Zm8=", Base64Opts{.pad = false}},
                            std::pair{"-_8", Base64Opts{.pad = false}}, std::pair{"Z", Base64Opts{.pad = false}},
                            std::pair{"Zm9=", Base64Opts{}}}) {
    EXPECT_FALSE(Base64Decode(text, opts)) << text;
  }
}

}  // namespace
}  // namespace base
