/*
 * Checks the PNG through an external decoder and the data URI by decoding it back to the same
 * bytes. Only the first test needs zbarimg.
 */
#include "qr/qr.h"

#include <gtest/gtest.h>

#include "base/seal.h"
#include "qr/test_decode.h"

namespace qr {
namespace {

uint32_t be32(const std::string& s, size_t at) {
  // The uint8_t casts stop bytes from 0x80 up being sign-extended where char is signed. Bytes 00
  // 01 18 at the end give 256 + 24 = 280.
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
         uint32_t(uint8_t(s[at + 3]));
}

TEST(QR, PNGDecodesToItsText) {
  if (!HaveDecoderForTesting()) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  for (std::string text : {std::string("weixin://wxpay/bizpayurl?pr=ord-1"), std::string("https://qr.alipay.com/ord-2"),
                           std::string(600, 'x')}) {
    auto png = PNG(text);
    ASSERT_TRUE(png) << png.error().Message();
    // Guards the reads below, which reach byte 23: signature 8, chunk length 4, chunk type 4, then
    // two four-byte numbers.
    ASSERT_GT(png->size(), 24u);
    EXPECT_EQ(png->substr(1, 3), "PNG");
    EXPECT_EQ(be32(*png, 16), 280u);  // IHDR width and height
    EXPECT_EQ(be32(*png, 20), 280u);
    EXPECT_EQ(DecodeForTesting(*png), text);
  }
}

TEST(QR, DataURI) {
  std::string uri = DataURI("weixin://wxpay/bizpayurl?pr=ord-1");
  constexpr std::string_view kHead = "data:image/png;base64,";
  ASSERT_TRUE(uri.starts_with(kHead));
  auto png = base::Base64Decode(std::string_view(uri).substr(kHead.size()));  // padded standard alphabet
  ASSERT_TRUE(png) << png.error().Message();
  EXPECT_EQ(*png, *PNG("weixin://wxpay/bizpayurl?pr=ord-1"));
  // Too long for any QR version: no image.
  EXPECT_EQ(DataURI(std::string(8000, 'x')), "");
}

}  // namespace
}  // namespace qr
