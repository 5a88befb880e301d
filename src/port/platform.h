// The project's view of the platform: the text unit and its strings.
//
// Everything outside src/port/ reaches the operating system only through the
// headers of this folder. Texts are UTF-16 on every platform: OCTCHAR is
// wchar_t on Windows and char16_t elsewhere; literals are written OCT_T("...").

#ifndef OCTDB_PORT_PLATFORM_H_
#define OCTDB_PORT_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "octdb/octdb.h"

#define OCT_T(s) OCTTEXT(s)

namespace octdb {

using Char = OCTCHAR;
using WString = std::basic_string<Char>;
using WStringView = std::basic_string_view<Char>;

static_assert(sizeof(Char) == 2, "texts are UTF-16 code units");

}  // namespace octdb

#endif  // OCTDB_PORT_PLATFORM_H_
