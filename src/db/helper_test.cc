/*
 * Checks Helper's password decoding against stored texts made by an encipher routine kept here.
 * encodePassword builds such a text from a plain password and a key, and the decode tests widen it
 * and pass it to Helper::decodePassword. Other tests take single steps by themselves: block
 * decipher, key words, shape check and hexadecimal conversion. The key is read through an
 * environment variable shared by the whole process, so tests that depend on it hold a
 * ScopedPasswordKey while they run.
 */
#include "db/helper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "port/text.h"

namespace octdb {
namespace {

// XTEA encipher, written here from the published algorithm so that the
// decipher of the system is checked against an independent routine. The
// system itself holds no enciphering code.
void encipherBlock(uint32_t* y, uint32_t* z, const uint32_t key[4],
                   int cycles) {
  // The sum grows by this constant modulo 2^32. After 64 cycles it is 0x8DDE6E40, the value from
  // which a decipher has to count back down to 0.
  const uint32_t delta = 0x9E3779B9u;
  uint32_t v0 = *y;
  uint32_t v1 = *z;
  uint32_t sum = 0;
  for (int i = 0; i < cycles; ++i) {
    // The order is part of the cipher: v0 mixes with the old sum, v1 with the increased sum and
    // the new v0. The first cycle uses key[0], then key[3], as (0x9E3779B9 >> 11) & 3 is 3.
    v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
    sum += delta;
    v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
  }
  *y = v0;
  *z = v1;
}

uint32_t littleEndianWord(const unsigned char* p) {
  // Only the top byte needs the cast: promoted to int, a value from 0x80 up shifted by 24 would
  // not fit the signed range.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Enciphers plain under keyText into the stored text form: blocks, then the
// filler count byte, all as upper-case hexadecimal.
std::string encodePassword(const std::string& plain, const std::string& keyText,
                           int forcedPadByte = -1) {
  // Starts as zeros, so a short key is filled up with zero bytes; characters after the sixteenth
  // are dropped.
  unsigned char keyBytes[16] = {};
  for (size_t i = 0; i < 16 && i < keyText.size(); ++i) {
    keyBytes[i] = static_cast<unsigned char>(keyText[i]);
  }
  uint32_t key[4];
  for (int i = 0; i < 4; ++i) key[i] = littleEndianWord(keyBytes + 4 * i);

  std::string bytes = plain;  // not empty: at least one block
  // The outer remainder turns 8 into 0 for whole blocks: 6 characters need 2 filler bytes, 16 need
  // none. The filler is a visible letter, so any left in a decoded password makes the comparison
  // fail.
  size_t padding = (8 - bytes.size() % 8) % 8;
  bytes.append(padding, 'x');
  for (size_t offset = 0; offset < bytes.size(); offset += 8) {
    auto* b = reinterpret_cast<unsigned char*>(&bytes[offset]);
    uint32_t y = littleEndianWord(b);
    uint32_t z = littleEndianWord(b + 4);
    encipherBlock(&y, &z, key, 64);
    for (int i = 0; i < 4; ++i) {
      b[i] = static_cast<unsigned char>(y >> (8 * i));
      b[4 + i] = static_cast<unsigned char>(z >> (8 * i));
    }
  }
  // Added after the loop, so the count stays unenciphered: "secret" gives 8 + 1 bytes, 18 digits
  // ending in "02". A forcedPadByte from 0 up replaces only this count, not the filler itself; -1
  // keeps the true one.
  bytes.push_back(static_cast<char>(forcedPadByte >= 0 ? forcedPadByte
                                                        : static_cast<int>(padding)));
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  // Unsigned, because a negative char would index before the start of kDigits.
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

WString wide(const std::string& ascii) { return port::fromAscii(ascii); }

// Sets or clears OCTDB_PASSWORD_KEY for one test and restores it afterwards.
class ScopedPasswordKey {
 public:
  explicit ScopedPasswordKey(const char* value) {
    const char* old = std::getenv(Helper::kPasswordKeyVariable);
    // Copied before set() runs, since changing the environment can invalidate the pointer from
    // getenv. hadValue_ tells an empty variable from one that was not set.
    if (old != nullptr) saved_ = old, hadValue_ = true;
    set(value);
  }
  ~ScopedPasswordKey() { set(hadValue_ ? saved_.c_str() : nullptr); }

 private:
  static void set(const char* value) {
#ifdef _WIN32
    // An empty value removes the variable here, so null and "" have the same effect; in the other
    // branch "" leaves it set but empty.
    _putenv_s(Helper::kPasswordKeyVariable, value == nullptr ? "" : value);
#else
    if (value == nullptr) {
      unsetenv(Helper::kPasswordKeyVariable);
    } else {
      setenv(Helper::kPasswordKeyVariable, value, 1);
    }
#endif
  }
  std::string saved_;
  bool hadValue_ = false;
};

TEST(HelperXtea, TestEncipherMatchesPublishedVectors) {
  // Published XTEA vectors (32 cycles, words read big-endian), which prove
  // that the test's own encipher routine is the genuine algorithm.
  struct Vector {
    uint32_t key[4];
    uint32_t plain[2];
    uint32_t cipher[2];
  } vectors[] = {
      {{0, 0, 0, 0}, {0, 0}, {0xdee9d4d8u, 0xf7131ed9u}},
      {{0, 0, 0, 0}, {0x01020304u, 0x05060708u}, {0x065c1b89u, 0x75c6a816u}},
      {{0x01234567u, 0x12345678u, 0x23456789u, 0x3456789Au},
       {0, 0},
       {0x1ff9a026u, 0x1ac64264u}},
      {{0x01234567u, 0x12345678u, 0x23456789u, 0x3456789Au},
       {0x01020304u, 0x05060708u},
       {0x8c67155bu, 0x2ef91eadu}},
  };
  for (const Vector& v : vectors) {
    uint32_t y = v.plain[0], z = v.plain[1];
    encipherBlock(&y, &z, v.key, 32);
    EXPECT_EQ(y, v.cipher[0]);
    EXPECT_EQ(z, v.cipher[1]);
  }
}

TEST(HelperXtea, DecipherBlockInvertsSixtyFourCycleEncipher) {
  // The fixed seed gives the same keys and blocks on every run, so a reported block number can be
  // reproduced.
  std::mt19937 engine(20240607);
  auto random = [&engine] { return static_cast<uint32_t>(engine()); };
  for (int i = 0; i < 200; ++i) {
    uint32_t key[4] = {random(), random(), random(), random()};
    const uint32_t y0 = random(), z0 = random();
    uint32_t y = y0, z = z0;
    encipherBlock(&y, &z, key, 64);
    // Without this check, an encipher and a decipher that both did nothing would pass.
    ASSERT_FALSE(y == y0 && z == z0);
    Helper::decipherBlock(&y, &z, key);
    ASSERT_EQ(y, y0) << "block " << i;
    ASSERT_EQ(z, z0) << "block " << i;
  }
}

TEST(HelperXtea, DecipherBlockDoesNotInvertThirtyTwoCycles) {
  // decipherBlock takes no cycle count, so a block enciphered with 32 cycles must not come back.
  uint32_t key[4] = {1, 2, 3, 4};
  uint32_t y = 0x11111111u, z = 0x22222222u;
  encipherBlock(&y, &z, key, 32);
  Helper::decipherBlock(&y, &z, key);
  EXPECT_FALSE(y == 0x11111111u && z == 0x22222222u);
}

TEST(HelperKey, DefaultKeyAndItsWords) {
  ScopedPasswordKey key(nullptr);
  EXPECT_EQ(Helper::passwordKey(), "309Kpl_Dorvane");
  uint32_t words[4];
  Helper::keyWords(Helper::passwordKey(), words);
  // "309K" "pl_D" "orva" "ne\0\0", each little-endian.
  EXPECT_EQ(words[0], 0x4B393033u);
  // The first character is the lowest byte: 'p' 0x70, 'l' 0x6C, '_' 0x5F, 'D' 0x44.
  EXPECT_EQ(words[1], 0x445F6C70u);
  EXPECT_EQ(words[2], 0x6176726Fu);
  EXPECT_EQ(words[3], 0x0000656Eu);
}

TEST(HelperKey, EnvironmentOverridesAndEmptyFallsBack) {
  {
    ScopedPasswordKey key("another key");
    EXPECT_EQ(Helper::passwordKey(), "another key");
  }
  {
    ScopedPasswordKey key("");
    EXPECT_EQ(Helper::passwordKey(), "309Kpl_Dorvane");
  }
}

TEST(HelperKey, LongKeyIsCutToSixteenBytes) {
  uint32_t cut[4], full[4];
  Helper::keyWords("0123456789ABCDEF", cut);
  Helper::keyWords("0123456789ABCDEFGHIJ", full);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(cut[i], full[i]);
}

TEST(HelperShape, IsEncodedPassword) {
  // 18 digits are one 8-byte block and the count byte. The check covers digits and minimum length
  // only: the 32-digit case passes although its 16 bytes are not 8k+1.
  const std::string hex18 = "0123456789ABCDEF01";
  struct Case {
    WString text;
    bool encoded;
  } cases[] = {
      {wide(hex18.substr(0, 17)), false},  // one short of the shortest form
      {wide(hex18), true},
      {wide(hex18 + "23456789ABCDEF"), true},
      {wide("0123456789abcdef01"), false},  // lower-case digits
      {wide("0123456789ABCDEFG1"), false},  // a letter beyond F
      {wide("0123456789ABCDEF 01"), false},
      {wide(""), false},
      {WString(OCT_T("0123456789ABCDEF\u4E2D1")), false},  // no ANSI form
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Helper::isEncodedPassword(c.text.c_str()), c.encoded)
        << port::toUtf8(c.text);
  }
  EXPECT_FALSE(Helper::isEncodedPassword(nullptr));
}

TEST(HelperHex, HexToBytes) {
  // Digits are not validated here: G counts as 16 and Z as 35, so "Z0" is 560, of which the low
  // byte 0x30 remains.
  struct Case {
    std::string hex;
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"0A", "\x0A"},
      {"FF00", std::string("\xFF\x00", 2)},
      {"0a1b", "\x0A\x1B"},      // lower-case digits count 10 to 15
      {"ABC", "\xAB"},           // the last unpaired digit is ignored
      {"G1", "\x01"},            // 16 * 16 + 1 kept to 8 bits
      {"Z0", std::string(1, static_cast<char>((35 * 16) & 0xFF))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Helper::hexToBytes(c.hex), c.bytes) << c.hex;
  }
}

TEST(HelperDecode, RoundTripsUnderTheDefaultKey) {
  ScopedPasswordKey key(nullptr);
  // The lengths 1, 6, 8, 15 and 26 need 7, 2, 0, 1 and 6 filler bytes, covering both ends of the
  // range.
  for (const std::string plain :
       {"s", "secret", "exactly8", "fifteen chars!!", "a much longer password 123"}) {
    std::string hex = encodePassword(plain, "309Kpl_Dorvane");
    WString text = wide(hex);
    ASSERT_TRUE(Helper::isEncodedPassword(text.c_str())) << hex;
    EXPECT_EQ(Helper::decodePassword(text.c_str()), wide(plain)) << plain;
  }
}

TEST(HelperDecode, AnsiCharactersSurvive) {
  ScopedPasswordKey key(nullptr);
  // Each accented letter is one byte, 0xE4 or 0xF6, and must become one character; read as UTF-8
  // these bytes would be malformed.
  std::string hex = encodePassword("P\xE4ssw\xF6rd", "309Kpl_Dorvane");
  WString text = wide(hex);
  EXPECT_EQ(Helper::decodePassword(text.c_str()), WString(OCT_T("P\u00E4ssw\u00F6rd")));
}

TEST(HelperDecode, KeyFromTheEnvironment) {
  // The key has 19 characters, so both sides work with its first 16, "my own key 12345".
  std::string hex = encodePassword("under another key", "my own key 12345XYZ");
  WString text = wide(hex);
  {
    ScopedPasswordKey key("my own key 12345XYZ");
    EXPECT_EQ(Helper::decodePassword(text.c_str()), wide("under another key"));
  }
  {
    ScopedPasswordKey key(nullptr);
    // The stored form has no checksum, so a wrong key is only required to give a different text,
    // not an empty one.
    EXPECT_NE(Helper::decodePassword(text.c_str()), wide("under another key"));
  }
}

TEST(HelperDecode, MalformedStructureGivesEmptyPassword) {
  ScopedPasswordKey key(nullptr);
  const std::string good = encodePassword("secret", "309Kpl_Dorvane");
  // Valid counts are 0 to 7. 0x80 and 0xFF matter separately from 0x7F because they turn negative
  // in a signed char and would slip past a plain upper limit.
  struct Case {
    const char* what;
    std::string hex;
  } cases[] = {
      {"10 bytes, not 8k+1", good + "00"},
      {"pad count 8", encodePassword("secret", "309Kpl_Dorvane", 8)},
      {"pad count 0x7F", encodePassword("secret", "309Kpl_Dorvane", 0x7F)},
      {"pad count 0x80", encodePassword("secret", "309Kpl_Dorvane", 0x80)},
      {"pad count 0xFF", encodePassword("secret", "309Kpl_Dorvane", 0xFF)},
      // One byte is 8k+1 for k = 0: no block to drop the pad bytes from.
      {"a lone pad count", "05"},
      {"a lone zero", "00"},
  };
  for (const Case& c : cases) {
    WString text = wide(c.hex);
    EXPECT_EQ(Helper::decodePassword(text.c_str()), WString()) << c.what;
  }
}

TEST(HelperDecode, OddDigitIsIgnored) {
  ScopedPasswordKey key(nullptr);
  // The 19th digit has no partner; dropping it leaves the 9 bytes of a well-formed text.
  WString text = wide(encodePassword("secret", "309Kpl_Dorvane") + "7");
  EXPECT_EQ(Helper::decodePassword(text.c_str()), wide("secret"));
}

TEST(HelperDecode, EndsAtFirstZeroByte) {
  ScopedPasswordKey key(nullptr);
  // The explicit length keeps the zero byte and "def" in the enciphered text; a plain literal
  // would end at "abc".
  WString text = wide(encodePassword(std::string("abc\0def", 7), "309Kpl_Dorvane"));
  EXPECT_EQ(Helper::decodePassword(text.c_str()), wide("abc"));
}

TEST(HelperDecode, PadCountZeroKeepsWholeBlocks) {
  ScopedPasswordKey key(nullptr);
  std::string hex = encodePassword("16 characters!!!", "309Kpl_Dorvane");
  // Two blocks and the count byte make 17 bytes, or 34 digits, with the count in the last two.
  ASSERT_EQ(hex.size(), 34u);
  EXPECT_EQ(hex.substr(32), "00");
  WString text = wide(hex);
  EXPECT_EQ(Helper::decodePassword(text.c_str()), wide("16 characters!!!"));
}

}  // namespace
}  // namespace octdb
