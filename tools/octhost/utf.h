// UTF-8 <-> UTF-16 for octhost, and the ASCII comparison of its file keywords.
//
// The scenario and configuration files are UTF-8 on disk; the add-on takes
// and gives zero-terminated UTF-16 texts (OCTCHAR). Invalid input never
// fails a conversion: a malformed UTF-8 sequence or a lone surrogate becomes
// U+FFFD.

#ifndef OCTHOST_UTF_H_
#define OCTHOST_UTF_H_

#include <string>
#include <string_view>

#include "octdb/octdb.h"

namespace octhost {

using OctString = std::basic_string<OCTCHAR>;
using OctStringView = std::basic_string_view<OCTCHAR>;

OctString toUtf16(std::string_view utf8);
std::string toUtf8(OctStringView utf16);
// A zero-terminated text; null gives the empty text.
std::string toUtf8(const OCTCHAR* text);

// Whether a and b are equal when ASCII letters are compared without case
// (keywords and names of the scenario files).
bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace octhost

#endif  // OCTHOST_UTF_H_
