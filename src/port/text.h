// Text conversions between UTF-16 and 8-bit encodings.

#ifndef OCTDB_PORT_TEXT_H_
#define OCTDB_PORT_TEXT_H_

#include <string>
#include <string_view>

#include "port/platform.h"

namespace octdb::port {

// Number of units before the terminating NUL; 0 for a null pointer.
size_t textLength(const Char* text);

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD; nothing fails.
std::string toUtf8(WStringView text);
std::string toUtf8(const Char* text);  // null gives ""

// UTF-8 to UTF-16. Invalid or truncated sequences become U+FFFD.
WString fromUtf8(std::string_view text);

// UTF-16 to the current ANSI code page (Windows: CP_ACP, without best-fit
// substitutes; elsewhere Windows-1252). Returns false, leaving *out empty,
// when a character has no form in the code page (on Windows-1252: no
// single-byte form) or the text holds a NUL. The empty text succeeds.
bool toAnsi(WStringView text, std::string* out);

// The current ANSI code page to UTF-16; never fails. On Windows-1252 the five
// bytes the code page leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) become
// the C1 controls of the same value, as on Windows, and toAnsi maps those
// back, so every byte string round-trips.
WString fromAnsi(std::string_view text);

// A plain ASCII literal as UTF-16 (for names built at run time). A byte above
// 0x7F is not ASCII and becomes U+FFFD.
WString fromAscii(std::string_view text);

}  // namespace octdb::port

#endif  // OCTDB_PORT_TEXT_H_
