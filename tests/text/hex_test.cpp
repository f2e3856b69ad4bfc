/*
 * Tests hex encoding of bytes as two digits each, uppercase by default or lowercase, with an
 * optional separator placed only between bytes, for both byte vectors and string views.
 */
#include "text/hex.h"

#include <gtest/gtest.h>

#include <vector>

using namespace zuzudid::text;

TEST(Hex, TwoDigitsAByteInEitherCaseWithAnOptionalSeparator) {
  const std::vector<unsigned char> bytes{0x00, 0x0F, 0xA5, 0xFF};
  EXPECT_EQ(hexEncode(bytes), "000FA5FF");
  EXPECT_EQ(hexEncode(bytes, HexDigits::lower), "000fa5ff");
  EXPECT_EQ(hexEncode(bytes, HexDigits::lower, " "), "00 0f a5 ff");
  EXPECT_EQ(hexEncode(std::string_view("\x01\xAB", 2), HexDigits::upper, ":"), "01:AB");
  EXPECT_EQ(hexEncode(std::vector<unsigned char>{}, HexDigits::upper, " "), "");
  EXPECT_EQ(hexEncode(std::vector<unsigned char>{0x7E}, HexDigits::upper, " "), "7E");
}
