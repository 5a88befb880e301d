/*
 * Converts text between UTF-8 and UTF-16 one code point at a time, and compares ASCII keywords
 * without case. Both directions replace what they can't decode and go on, so a conversion always
 * yields a text and the valid characters around a fault are kept. The loops rely on each step
 * moving the index forward by at least one.
 */
#include "utf.h"

#include <cstdint>

namespace octhost {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i], advancing i; malformed input gives
// U+FFFD and consumes one byte.
char32_t decodeUtf8(std::string_view s, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  // The caller must ensure i < s.size(), as this byte is read without a check.
  const uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int length = 0;
  char32_t cp = 0;
  // The smallest code point that needs this length; anything below it is an overlong form.
  char32_t minimum = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2;
    cp = b0 & 0x1F;
    minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3;
    cp = b0 & 0x0F;
    minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4;
    cp = b0 & 0x07;
    minimum = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // Tested before the continuation bytes are read, so a sequence cut off at the end never reads
  // past the text.
  if (i + length > s.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k < length; ++k) {
    const uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the byte that broke the sequence is decoded afresh: E2
      // 82 'c' gives two U+FFFD and then c.
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // C0 AF decodes to 0x2F, below the minimum 0x80, and ED A0 80 to the surrogate 0xD800; both are
  // refused although their bit patterns fit.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += length;
  return cp;
}

// Expects a valid code point and checks nothing; toUtf8 has replaced lone surrogates by then.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

OctString toUtf16(std::string_view utf8) {
  OctString out;
  // Enough for any input: no byte gives more than one unit, and four bytes give at most two when
  // they form a pair.
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    const char32_t cp = decodeUtf8(utf8, i);
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      out.push_back(static_cast<OCTCHAR>(0xD800 + (v >> 10)));
      out.push_back(static_cast<OCTCHAR>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<OCTCHAR>(cp));
    }
  }
  return out;
}

std::string toUtf8(OctStringView utf16) {
  std::string out;
  // Only a first estimate, since one unit can need up to three bytes.
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    // Goes through uint16_t so that the range tests see 0 to 0xFFFF even if OCTCHAR is signed.
    const char32_t u = static_cast<uint16_t>(utf16[i]);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < utf16.size()) {
        const char32_t low = static_cast<uint16_t>(utf16[i + 1]);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          // Skips the low half, which the loop would otherwise replace as a lone surrogate.
          ++i;
          continue;
        }
      }
      appendUtf8(out, kReplacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      appendUtf8(out, kReplacement);
    } else {
      appendUtf8(out, u);
    }
  }
  return out;
}

std::string toUtf8(const OCTCHAR* text) {
  if (text == nullptr) return {};
  return toUtf8(OctStringView(text));
}

// Bytes outside A to Z must match exactly, so the result does not depend on the locale.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace octhost
