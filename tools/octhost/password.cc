/*
 * Turns a password into hexadecimal enciphered text and recovers its Windows-1252 bytes from such
 * text. Enciphering maps each character to one byte, fills up to whole blocks, enciphers each
 * block on its own and appends the filler count; deciphering starts from that last count byte and
 * undoes the block steps. Both directions share the byte order of load and store, the key words
 * and the cycle count, so changing one of these makes text stored earlier unreadable.
 */
#include "password.h"

#include <cstdlib>
#include <vector>

#include "utf.h"

namespace octhost {

namespace {

constexpr uint32_t kDelta = 0x9E3779B9u;
constexpr int kCycles = 64;
constexpr const char* kBuiltInKey = "309Kpl_Dorvane";

// Windows-1252 bytes 0x80 to 0x9F; 0 where the code page defines none.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Little-endian whatever the host's byte order: bytes 78 56 34 12 load as 0x12345678. The casts
// come before the shifts because a byte of 0x80 or more, shifted by 24, would not fit a signed
// int.
uint32_t load(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void store(uint32_t v, unsigned char* p) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

// Relies on unsigned wrap-around, so that decipherBlock can subtract exactly what is added here.
// The sum moves on between the two half steps, which therefore pick their key words from different
// sums.
void encipherBlock(uint32_t* y, uint32_t* z, const uint32_t key[4], int cycles) {
  uint32_t v0 = *y, v1 = *z, sum = 0;
  for (int i = 0; i < cycles; ++i) {
    v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
    sum += kDelta;
    v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
  }
  *y = v0;
  *z = v1;
}

void decipherBlock(uint32_t* y, uint32_t* z, const uint32_t key[4], int cycles) {
  // The sum starts where enciphering with the same cycle count left it, wrapped to 32 bits, and
  // steps back down to 0.
  uint32_t v0 = *y, v1 = *z, sum = kDelta * static_cast<uint32_t>(cycles);
  for (int i = 0; i < cycles; ++i) {
    v1 -= (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
    sum -= kDelta;
    v0 -= (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
  }
  *y = v0;
  *z = v1;
}

void keyWords(std::string_view keyText, uint32_t key[4]) {
  unsigned char bytes[16] = {};
  for (size_t i = 0; i < sizeof bytes && i < keyText.size(); ++i) {
    bytes[i] = static_cast<unsigned char>(keyText[i]);
  }
  for (int i = 0; i < 4; ++i) key[i] = load(bytes + 4 * i);
}

std::string passwordKey() {
  const char* value = std::getenv("OCTDB_PASSWORD_KEY");
  // A variable set to the empty string counts as not set.
  return value != nullptr && *value != 0 ? value : kBuiltInKey;
}

std::optional<std::string> encipherPassword(std::string_view utf8, std::string_view keyText) {
  std::vector<unsigned char> bytes;
  for (OCTCHAR unit : toUtf16(utf8)) {
    const auto c = static_cast<char16_t>(unit);
    // A zero character is refused because decipherPassword ends the password at the first zero
    // byte.
    if (c == 0) return std::nullopt;
    // In these ranges Unicode and Windows-1252 use the same numbers. The rest goes through the
    // table: the euro sign, 0x20AC, stands at index 0 and becomes byte 0x80.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      bytes.push_back(static_cast<unsigned char>(c));
      continue;
    }
    bool found = false;
    for (int k = 0; k < 32 && !found; ++k) {
      if (kCp1252High[k] != 0 && kCp1252High[k] == c) {
        bytes.push_back(static_cast<unsigned char>(0x80 + k));
        found = true;
      }
    }
    if (!found) return std::nullopt;
  }
  if (bytes.empty()) return std::nullopt;
  // The outer remainder keeps a full block from gaining another: 5 bytes get 3 of filler, 8 bytes
  // get 0.
  const size_t filler = (8 - bytes.size() % 8) % 8;
  bytes.resize(bytes.size() + filler, 0);
  uint32_t key[4];
  keyWords(keyText, key);
  for (size_t offset = 0; offset < bytes.size(); offset += 8) {
    uint32_t y = load(&bytes[offset]), z = load(&bytes[offset + 4]);
    encipherBlock(&y, &z, key, kCycles);
    store(y, &bytes[offset]);
    store(z, &bytes[offset + 4]);
  }
  bytes.push_back(static_cast<unsigned char>(filler));
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char b : bytes) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 15]);
  }
  return hex;
}

std::optional<std::string> decipherPassword(std::string_view hex, std::string_view keyText) {
  // One block and the count byte make 18 digits, the shortest form. The remainder of 2 ensures
  // that only whole blocks are left once the count is popped, so the block loop stays in bounds.
  if (hex.size() < 18 || hex.size() % 16 != 2) return std::nullopt;
  std::vector<unsigned char> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      // Lower-case digits are rejected, as encipherPassword writes upper case only.
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  const size_t filler = bytes.back();
  bytes.pop_back();
  if (filler > 7 || filler > bytes.size()) return std::nullopt;
  uint32_t key[4];
  keyWords(keyText, key);
  for (size_t offset = 0; offset < bytes.size(); offset += 8) {
    uint32_t y = load(&bytes[offset]), z = load(&bytes[offset + 4]);
    decipherBlock(&y, &z, key, kCycles);
    store(y, &bytes[offset]);
    store(z, &bytes[offset + 4]);
  }
  bytes.erase(bytes.end() - static_cast<std::ptrdiff_t>(filler), bytes.end());
  std::string plain;
  for (unsigned char b : bytes) {
    if (b == 0) break;
    plain.push_back(static_cast<char>(b));
  }
  return plain;
}

}  // namespace octhost
