// Text conversions between UTF-16 and 8-bit encodings.
//
// UTF-8 is converted by hand on every platform, so that both directions treat
// broken input the same way everywhere: an unpaired surrogate or an ill-formed
// UTF-8 sequence becomes U+FFFD, one replacement per maximal ill-formed
// subpart (the practice the Unicode standard recommends). The ANSI code page
// is the system's on Windows; elsewhere it is Windows-1252, converted through
// a table.

#include "port/text.h"

#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace octdb::port {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

void appendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void appendUtf16(char32_t c, WString* out) {
  if (c < 0x10000) {
    out->push_back(static_cast<Char>(c));
  } else {
    c -= 0x10000;
    out->push_back(static_cast<Char>(0xD800 + (c >> 10)));
    out->push_back(static_cast<Char>(0xDC00 + (c & 0x3FF)));
  }
}

#if !defined(_WIN32)
// Windows-1252 bytes 0x80 to 0x9F. The five bytes the code page leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 control of the same
// value, as Windows itself converts them, so that every byte round-trips.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// The Windows-1252 byte of a UTF-16 unit; false when there is none.
bool unitToCp1252(char16_t u, unsigned char* byte) {
  if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) {
    *byte = static_cast<unsigned char>(u);
    return true;
  }
  for (int i = 0; i < 32; ++i) {
    if (kCp1252High[i] == u) {
      *byte = static_cast<unsigned char>(0x80 + i);
      return true;
    }
  }
  return false;
}
#endif

}  // namespace

size_t textLength(const Char* text) {
  if (text == nullptr) return 0;
  const Char* p = text;
  while (*p != 0) ++p;
  return static_cast<size_t>(p - text);
}

std::string toUtf8(WStringView text) {
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const uint32_t u = static_cast<uint16_t>(text[i]);
    if (isHighSurrogate(u)) {
      if (i + 1 < n && isLowSurrogate(static_cast<uint16_t>(text[i + 1]))) {
        const uint32_t low = static_cast<uint16_t>(text[i + 1]);
        appendUtf8(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), &out);
        ++i;
      } else {
        appendUtf8(kReplacement, &out);
      }
    } else if (isLowSurrogate(u)) {
      appendUtf8(kReplacement, &out);
    } else {
      appendUtf8(u, &out);
    }
  }
  return out;
}

std::string toUtf8(const Char* text) {
  return toUtf8(WStringView(text == nullptr ? OCT_T("") : text));
}

WString fromUtf8(std::string_view text) {
  WString out;
  out.reserve(text.size());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<Char>(lead));
      ++i;
      continue;
    }
    // The length of the sequence and the allowed range of its second byte,
    // which excludes overlong forms, encoded surrogates and values above
    // U+10FFFF.
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    char32_t c = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      c = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      c = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      // A continuation byte without a lead, or a lead that never occurs.
      out.push_back(static_cast<Char>(kReplacement));
      ++i;
      continue;
    }
    size_t taken = 1;
    bool complete = true;
    for (; taken < length; ++taken) {
      if (i + taken >= n) {
        complete = false;
        break;
      }
      const unsigned char b = static_cast<unsigned char>(text[i + taken]);
      const unsigned char lo = taken == 1 ? low : 0x80;
      const unsigned char hi = taken == 1 ? high : 0xBF;
      if (b < lo || b > hi) {
        complete = false;
        break;
      }
      c = (c << 6) | (b & 0x3F);
    }
    if (complete) {
      appendUtf16(c, &out);
    } else {
      // The valid prefix is one ill-formed subpart; the byte that broke it
      // starts the next sequence.
      out.push_back(static_cast<Char>(kReplacement));
    }
    i += taken;
  }
  return out;
}

WString fromAscii(std::string_view text) {
  WString out;
  out.reserve(text.size());
  for (char ch : text) {
    const unsigned char b = static_cast<unsigned char>(ch);
    out.push_back(static_cast<Char>(b < 0x80 ? b : kReplacement));
  }
  return out;
}

#if defined(_WIN32)

bool toAnsi(WStringView text, std::string* out) {
  out->clear();
  if (text.empty()) return true;
  for (Char c : text) {
    if (c == 0) return false;
  }
  const int n = static_cast<int>(text.size());
  // With a UTF-8 ANSI code page the conversion accepts no default-character
  // report; an invalid unit is detected by WC_ERR_INVALID_CHARS instead.
  const bool utf8 = GetACP() == CP_UTF8;
  const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  BOOL usedDefault = FALSE;
  BOOL* usedDefaultOut = utf8 ? nullptr : &usedDefault;
  const int size = WideCharToMultiByte(CP_ACP, flags, text.data(), n, nullptr,
                                       0, nullptr, usedDefaultOut);
  if (size <= 0 || usedDefault) return false;
  std::string result(static_cast<size_t>(size), '\0');
  if (WideCharToMultiByte(CP_ACP, flags, text.data(), n, result.data(), size,
                          nullptr, usedDefaultOut) != size ||
      usedDefault) {
    return false;
  }
  *out = std::move(result);
  return true;
}

WString fromAnsi(std::string_view text) {
  if (text.empty()) return WString();
  const int n = static_cast<int>(text.size());
  const int size = MultiByteToWideChar(CP_ACP, 0, text.data(), n, nullptr, 0);
  if (size <= 0) return WString();
  WString result(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), n, result.data(), size);
  return result;
}

#else

bool toAnsi(WStringView text, std::string* out) {
  out->clear();
  std::string result;
  result.reserve(text.size());
  for (Char c : text) {
    unsigned char b = 0;
    if (c == 0 || !unitToCp1252(c, &b)) return false;
    result.push_back(static_cast<char>(b));
  }
  *out = std::move(result);
  return true;
}

WString fromAnsi(std::string_view text) {
  WString out;
  out.reserve(text.size());
  for (char ch : text) {
    const unsigned char b = static_cast<unsigned char>(ch);
    out.push_back(b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80]
                                        : static_cast<Char>(b));
  }
  return out;
}

#endif

}  // namespace octdb::port
