// Fuzzes the decoding of stored passwords.
//
// Input: a mode byte, then its data.
//   mode & 3 == 0: the rest is a password field in UTF-16LE, handed to
//                  isEncodedPassword and decodePassword as the database line
//                  would hand it, and to decodePassword alone (a text of
//                  any shape: the decoder must give the empty password for
//                  what is not enciphered, never fail).
//   mode & 3 == 1: the rest is a plain password (8-bit text); it is
//                  enciphered here with the published XTEA routine and the
//                  key in force, and must decode to itself.
//   mode & 3 == 2: the same under a key taken from the input
//                  (OCTDB_PASSWORD_KEY).
//   mode & 3 == 3: the rest is bytes for decipherBytes and hexToBytes, and
//                  blocks for decipherBlock, checked against the reference
//                  routine here.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "db/helper.h"
#include "fuzz_support.h"

namespace octdb::fuzz {
namespace {

constexpr uint32_t kDelta = 0x9E3779B9u;
constexpr int kCycles = 64;

// The reference routines of Needham and Wheeler, with 64 cycles.
void referenceEncipher(uint32_t v[2], const uint32_t k[4]) {
  uint32_t v0 = v[0], v1 = v[1], sum = 0;
  for (int i = 0; i < kCycles; ++i) {
    v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k[sum & 3]);
    sum += kDelta;
    v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k[(sum >> 11) & 3]);
  }
  v[0] = v0;
  v[1] = v1;
}

void referenceDecipher(uint32_t v[2], const uint32_t k[4]) {
  uint32_t v0 = v[0], v1 = v[1], sum = kDelta * kCycles;
  for (int i = 0; i < kCycles; ++i) {
    v1 -= (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k[(sum >> 11) & 3]);
    sum -= kDelta;
    v0 -= (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k[sum & 3]);
  }
  v[0] = v0;
  v[1] = v1;
}

void keyOf(const std::string& text, uint32_t k[4]) {
  unsigned char bytes[16] = {};
  for (size_t i = 0; i < 16 && i < text.size(); ++i) bytes[i] = static_cast<unsigned char>(text[i]);
  for (int i = 0; i < 4; ++i) {
    k[i] = bytes[4 * i] | (bytes[4 * i + 1] << 8) | (bytes[4 * i + 2] << 16) |
           (static_cast<uint32_t>(bytes[4 * i + 3]) << 24);
  }
}

uint32_t load(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void store(uint32_t v, unsigned char* p) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The enciphered text of plain under keyText, with filler bytes fill.
WString encipher(const std::string& plain, const std::string& keyText, unsigned char fill) {
  uint32_t k[4];
  keyOf(keyText, k);
  std::string bytes = plain;
  const size_t padding = (8 - bytes.size() % 8) % 8;
  bytes.append(padding, static_cast<char>(fill));
  for (size_t at = 0; at < bytes.size(); at += 8) {
    auto* p = reinterpret_cast<unsigned char*>(&bytes[at]);
    uint32_t v[2] = {load(p), load(p + 4)};
    referenceEncipher(v, k);
    store(v[0], p);
    store(v[1], p + 4);
  }
  bytes.push_back(static_cast<char>(padding));
  static const char kDigits[] = "0123456789ABCDEF";
  WString text;
  for (unsigned char c : bytes) {
    text.push_back(static_cast<Char>(kDigits[c >> 4]));
    text.push_back(static_cast<Char>(kDigits[c & 15]));
  }
  return text;
}

bool upperHex(WStringView text) {
  if (text.empty()) return false;
  for (Char c : text) {
    if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) return false;
  }
  return true;
}

void checkField(const WString& field) {
  const bool encoded = Helper::isEncodedPassword(field.c_str());
  // The shape: at least 18 characters, upper-case hexadecimal digits only
  // (the text ends at its first NUL, as the field does).
  const WStringView view(field.c_str());
  FUZZ_CHECK(encoded == (view.size() >= 18 && upperHex(view)),
             "isEncodedPassword " + std::to_string(encoded) + " for " + show(view));
  // Any text decodes without failing; what is not enciphered decodes to the
  // empty password or to some password, never beyond its bytes.
  const WString plain = Helper::decodePassword(field.c_str());
  FUZZ_CHECK(plain.size() <= view.size() / 2, "a password longer than its bytes");
  FUZZ_CHECK(plain.find(u'\0') == WString::npos, "NUL in a decoded password");
  if (encoded && (view.size() / 2) % 8 != 1) {
    FUZZ_CHECK(plain.empty(), "a text of the wrong length decoded to " + show(plain));
  }
}

void checkRoundTrip(ByteReader& in, const std::string& keyText) {
  const unsigned char fill = in.byte();
  std::string plain = in.restBytes();
  // A password is text: it ends at its first zero byte.
  plain = plain.substr(0, plain.find('\0'));
  if (plain.size() > 200) plain.resize(200);
  // The empty password has no enciphered form (it would need 8 filler
  // bytes, and the count goes to 7).
  if (plain.empty()) return;
  const WString text = encipher(plain, keyText, fill);
  FUZZ_CHECK(Helper::isEncodedPassword(text.c_str()), "an enciphered text not recognised");
  const WString decoded = Helper::decodePassword(text.c_str());
  FUZZ_CHECK(decoded == port::fromAnsi(plain),
             "decoded " + show(decoded) + " instead of " + show(port::fromAnsi(plain)));
  // A trailing hex digit is ignored.
  const WString longer = text + WString(u"F");
  FUZZ_CHECK(Helper::decodePassword(longer.c_str()) == decoded,
             "an unpaired last digit changed the password");
}

void checkBytes(ByteReader& in) {
  const std::string keyText = Helper::passwordKey();
  uint32_t k[4];
  keyOf(keyText, k);
  uint32_t words[4];
  Helper::keyWords(keyText, words);
  for (int i = 0; i < 4; ++i) FUZZ_CHECK(words[i] == k[i], "key words differ");

  uint32_t y = in.u32(), z = in.u32();
  uint32_t key[4] = {in.u32(), in.u32(), in.u32(), in.u32()};
  uint32_t v[2] = {y, z};
  Helper::decipherBlock(&y, &z, key);
  referenceDecipher(v, key);
  FUZZ_CHECK(y == v[0] && z == v[1], "decipherBlock differs from the reference");

  const std::string bytes = in.restBytes();
  std::string plain = "left over";
  const int ok = Helper::decipherBytes(bytes, &plain);
  if (ok == 0) {
    FUZZ_CHECK(plain.empty(), "a failed decipherBytes left a result");
  } else {
    FUZZ_CHECK(bytes.size() % 8 == 1, "decipherBytes took a length of " +
                                          std::to_string(bytes.size()));
    const int padding = static_cast<signed char>(bytes.back());
    FUZZ_CHECK(padding >= 0 && padding <= 7, "decipherBytes took a filler count out of range");
    FUZZ_CHECK(plain.size() + padding + 1 == bytes.size(), "decipherBytes kept the wrong length");
  }
  const std::string hex = Helper::hexToBytes(bytes);
  FUZZ_CHECK(hex.size() == bytes.size() / 2, "hexToBytes gave the wrong length");
}

}  // namespace
}  // namespace octdb::fuzz

using namespace octdb;
using namespace octdb::fuzz;

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  ::unsetenv(Helper::kPasswordKeyVariable);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteReader in(data, size);
  const uint8_t mode = in.byte();
  switch (mode & 3) {
    case 0:
      checkField(in.rest());
      break;
    case 1:
      checkRoundTrip(in, Helper::kDefaultPasswordKey);
      break;
    case 2: {
      std::string key;
      const size_t length = in.byte() % 24;
      for (size_t i = 0; i < length; ++i) {
        const char c = static_cast<char>(in.byte());
        if (c != 0) key.push_back(c);
      }
      if (key.empty()) key = Helper::kDefaultPasswordKey;  // empty: the default
      ::setenv(Helper::kPasswordKeyVariable, key.c_str(), 1);
      FUZZ_CHECK(Helper::passwordKey() == key, "the key of the environment is not used");
      checkRoundTrip(in, key);
      ::unsetenv(Helper::kPasswordKeyVariable);
      break;
    }
    default:
      checkBytes(in);
      break;
  }
  return 0;
}
