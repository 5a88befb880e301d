// printf-style formatting of UTF-16 formats into a fixed buffer.
//
// Type-safe: the arguments are captured as FormatArg values by a variadic
// template, never passed through C varargs. Supported conversions: %s
// (UTF-16 text; a null pointer prints "(null)"), %c (one UTF-16 unit), %d,
// %i, %u, %X, %x with the length modifiers l, ll and I64 (%ld, %lu, %lX,
// %I64d, %I64u ...), and %%; flags '-', '0', '+', ' ', '#', a width and a
// precision, each a number or '*'. For integers the precision is the least
// number of digits; for %s the most number of characters taken (the text is
// not read beyond it). The length modifier h is accepted too.
//
// Integers are taken as a 32-bit Windows printf takes them, whatever the C++
// type of the argument: without ll or I64, %d and %i print the value cut to
// signed 32 bits and %u, %x, %X its low 32 bits (h: 16 bits); with ll or I64
// all 64 bits. So "%lu" of -1 prints 4294967295. A null %s prints "(null)",
// cut by the precision like any text. There is no floating-point conversion:
// a double argument writes nothing.
//
// A conversion whose argument has the wrong kind (text for %d, a number for
// %s) or is missing writes nothing and is skipped; an unknown conversion is
// copied as it stands (so is a '%' that ends the format). Output that does
// not fit is cut and terminated: a buffer of n units holds at most n - 1
// characters and the NUL. Formatting into a buffer allocates nothing.

#ifndef OCTDB_PORT_FORMAT_H_
#define OCTDB_PORT_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "port/platform.h"

namespace octdb::port {

// The message buffer of every host trace: 399 characters and the NUL.
constexpr size_t kMessageCapacity = 400;

class FormatArg {
 public:
  enum class Kind { kSigned, kUnsigned, kText, kChar, kDouble };

  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> &&
                                 !std::is_same_v<T, Char>,
                             int> = 0>
  FormatArg(T v) : kind_(Kind::kSigned), signed_(v) {}  // NOLINT
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_signed_v<T> &&
                                 !std::is_same_v<T, Char> &&
                                 !std::is_same_v<T, bool>,
                             int> = 0>
  FormatArg(T v) : kind_(Kind::kUnsigned), unsigned_(v) {}  // NOLINT
  FormatArg(bool v) : kind_(Kind::kUnsigned), unsigned_(v ? 1 : 0) {}  // NOLINT
  FormatArg(Char c) : kind_(Kind::kChar), unsigned_(c) {}               // NOLINT
  FormatArg(const Char* s) : kind_(Kind::kText), text_(s) {}            // NOLINT
  FormatArg(const WString& s) : kind_(Kind::kText), text_(s.c_str()) {}  // NOLINT
  FormatArg(double d) : kind_(Kind::kDouble), double_(d) {}             // NOLINT

  Kind kind() const { return kind_; }
  int64_t asSigned() const {
    return kind_ == Kind::kSigned ? signed_ : static_cast<int64_t>(unsigned_);
  }
  uint64_t asUnsigned() const {
    return kind_ == Kind::kSigned ? static_cast<uint64_t>(signed_) : unsigned_;
  }
  const Char* asText() const { return text_; }
  double asDouble() const { return double_; }

 private:
  Kind kind_;
  union {
    int64_t signed_;
    uint64_t unsigned_;
    const Char* text_;
    double double_;
  };
};

// Formats into buffer (capacity units, NUL included) and returns the number
// of characters written, NUL excluded. A capacity of 0 writes nothing.
size_t formatMessageArgs(Char* buffer, size_t capacity, const Char* format,
                         const FormatArg* args, size_t argCount);

template <typename... A>
size_t formatMessage(Char* buffer, size_t capacity, const Char* format,
                     const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return formatMessageArgs(buffer, capacity, format, nullptr, 0);
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return formatMessageArgs(buffer, capacity, format, list, sizeof...(A));
  }
}

template <size_t N, typename... A>
size_t formatMessage(Char (&buffer)[N], const Char* format, const A&... args) {
  return formatMessage(buffer, N, format, args...);
}

// The same, into a new string (no length limit).
WString formatString(const Char* format, const FormatArg* args,
                     size_t argCount);
template <typename... A>
WString formatToString(const Char* format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return formatString(format, nullptr, 0);
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return formatString(format, list, sizeof...(A));
  }
}

}  // namespace octdb::port

#endif  // OCTDB_PORT_FORMAT_H_
