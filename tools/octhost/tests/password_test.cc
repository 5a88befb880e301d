#include "password.h"

#include <gtest/gtest.h>

namespace octhost {
namespace {

TEST(Password, XteaReferenceVector) {
  // The published XTEA vector (32 cycles): key 00010203 04050607 08090A0B
  // 0C0D0E0F, plaintext 41424344 45464748.
  const uint32_t key[4] = {0x00010203, 0x04050607, 0x08090A0B, 0x0C0D0E0F};
  uint32_t y = 0x41424344, z = 0x45464748;
  encipherBlock(&y, &z, key, 32);
  EXPECT_EQ(y, 0x497DF3D0u);
  EXPECT_EQ(z, 0x72612CB5u);
  decipherBlock(&y, &z, key, 32);
  EXPECT_EQ(y, 0x41424344u);
  EXPECT_EQ(z, 0x45464748u);
}

TEST(Password, KeyWordsAreLittleEndianAndZeroFilled) {
  uint32_t key[4];
  keyWords("ABCDEFGHIJKLMN", key);
  EXPECT_EQ(key[0], 0x44434241u);
  EXPECT_EQ(key[3], 0x00004E4Du);
  keyWords("0123456789abcdefOVERLONG", key);
  EXPECT_EQ(key[3], 0x66656463u);
}

TEST(Password, TheStoredForm) {
  const auto hex = encipherPassword("octdb", "309Kpl_Dorvane");
  ASSERT_TRUE(hex);
  // One block and the filler count (3 zero bytes), in upper-case hex.
  EXPECT_EQ(hex->size(), 18u);
  EXPECT_EQ(hex->substr(16), "03");
  EXPECT_EQ(hex->find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(decipherPassword(*hex, "309Kpl_Dorvane"), "octdb");
  EXPECT_NE(decipherPassword(*hex, "another key"), "octdb");
  // Eight characters fill a block exactly: no filler.
  const auto eight = encipherPassword("12345678", "k");
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->size(), 18u);
  EXPECT_EQ(eight->substr(16), "00");
  const auto nine = encipherPassword("123456789", "k");
  ASSERT_TRUE(nine);
  EXPECT_EQ(nine->size(), 34u);
  EXPECT_EQ(decipherPassword(*nine, "k"), "123456789");
}

TEST(Password, Windows1252Only) {
  const auto euro = encipherPassword("\xE2\x82\xAC" "uro", "k");  // the euro sign is 0x80
  ASSERT_TRUE(euro);
  EXPECT_EQ(decipherPassword(*euro, "k"), std::string("\x80" "uro"));
  EXPECT_FALSE(encipherPassword("\xE4\xB8\xAD", "k"));  // a CJK character
  EXPECT_FALSE(encipherPassword("", "k"));
}

}  // namespace
}  // namespace octhost
