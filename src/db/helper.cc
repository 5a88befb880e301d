/*
 * Turns the hexadecimal text of a stored password back into plain text. decodePassword chains
 * hexToBytes, decipherBytes and a cut at the first zero byte. It does not call isEncodedPassword,
 * so telling a plain password from an enciphered one is left to the caller. The key is not cached:
 * decipherBytes fetches it once the length and filler count have passed.
 */
#include "db/helper.h"

#include <cstdlib>
#include <regex>

#include "port/text.h"

namespace octdb {

namespace {

constexpr uint32_t kDelta = 0x9E3779B9u;
constexpr int kCycles = 64;
constexpr size_t kBlockSize = 8;
constexpr size_t kMinimumEncodedLength = 18;

uint32_t loadLittleEndian(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

void storeLittleEndian(uint32_t v, unsigned char* p) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// 'A' is 65 and 65 - 55 = 10; 'a' is 97 and 97 - 87 = 10. The range is not checked, so 'G' gives
// 16.
int digitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 55;
  return c - 87;
}

}  // namespace

bool Helper::isEncodedPassword(const Char* text) {
  if (text == nullptr) return false;
  std::string narrow;
  if (!port::toAnsi(WStringView(text), &narrow)) return false;
  static const std::regex kHexDigits("^[0-9A-F]+$");
  if (!std::regex_match(narrow, kHexDigits)) return false;
  // Only the minimum is tested here. A text of 20 digits passes, but its 10 bytes fail the length
  // check in decipherBytes and it decodes to the empty text.
  return port::textLength(text) >= kMinimumEncodedLength;
}

WString Helper::decodePassword(const Char* text) {
  std::string narrow;
  if (text != nullptr) port::toAnsi(WStringView(text), &narrow);
  std::string plain;
  if (!decipherBytes(hexToBytes(narrow), &plain)) return WString();
  size_t end = plain.find('\0');
  if (end != std::string::npos) plain.resize(end);
  return port::fromAnsi(plain);
}

std::string Helper::hexToBytes(std::string_view hex) {
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int value = 16 * digitValue(static_cast<unsigned char>(hex[i])) +
                digitValue(static_cast<unsigned char>(hex[i + 1]));
    bytes.push_back(static_cast<char>(static_cast<unsigned char>(value)));
  }
  return bytes;
}

int Helper::decipherBytes(std::string_view bytes, std::string* plain) {
  plain->clear();
  // At least one block and the pad count; a lone byte would leave a
  // negative length once the pad bytes are dropped.
  if (bytes.size() % kBlockSize != 1 || bytes.size() < kBlockSize + 1) return 0;
  // Read as signed, a count byte of 0x80 or more turns negative and is refused. With 17 bytes and
  // a count of 3, the result has 16 - 3 = 13 bytes.
  int padding = static_cast<signed char>(bytes.back());
  if (padding < 0 || padding > 7) return 0;

  uint32_t key[4];
  keyWords(passwordKey(), key);

  std::string blocks(bytes.substr(0, bytes.size() - 1));
  for (size_t offset = 0; offset < blocks.size(); offset += kBlockSize) {
    auto* block = reinterpret_cast<unsigned char*>(&blocks[offset]);
    uint32_t y = loadLittleEndian(block);
    uint32_t z = loadLittleEndian(block + 4);
    decipherBlock(&y, &z, key);
    storeLittleEndian(y, block);
    storeLittleEndian(z, block + 4);
  }
  blocks.resize(blocks.size() - static_cast<size_t>(padding));
  *plain = std::move(blocks);
  return 1;
}

void Helper::decipherBlock(uint32_t* y, uint32_t* z, const uint32_t key[4]) {
  uint32_t v0 = *y;
  uint32_t v1 = *z;
  // The product wraps modulo 2^32 to 0x8DDE6E40, and 64 subtractions of kDelta bring it back to
  // zero.
  uint32_t sum = kDelta * static_cast<uint32_t>(kCycles);
  for (int i = 0; i < kCycles; ++i) {
    // Enciphering changes v0 before v1, so the steps are undone in reverse: v1 with the current
    // sum, then v0 with the lowered one. Swapping them would give wrong plain text.
    v1 -= (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
    sum -= kDelta;
    v0 -= (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
  }
  *y = v0;
  *z = v1;
}

std::string Helper::passwordKey() {
  const char* value = std::getenv(kPasswordKeyVariable);
  if (value == nullptr || value[0] == '\0') return kDefaultPasswordKey;
  return value;
}

// Bytes past the sixteenth are dropped, so key texts that differ only there decipher alike.
void Helper::keyWords(std::string_view keyText, uint32_t key[4]) {
  unsigned char bytes[16] = {};
  for (size_t i = 0; i < sizeof(bytes) && i < keyText.size(); ++i) {
    bytes[i] = static_cast<unsigned char>(keyText[i]);
  }
  for (int i = 0; i < 4; ++i) key[i] = loadLittleEndian(bytes + 4 * i);
}

}  // namespace octdb
