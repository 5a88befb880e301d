// printf-style formatting of UTF-16 formats.
//
// One engine serves both entry points; it writes through an output policy:
// a fixed buffer that silently drops what does not fit (no heap allocation,
// as every trace line and statement message goes through it), or a string
// that grows.
//
// Integer widths follow a 32-bit Windows printf, whatever the C++ type of
// the argument (a FormatArg carries a 64-bit value):
//   %d %i       without ll/I64: the value cut to signed 32 bits;
//               with h: signed 16 bits; hh: signed 8 bits;
//               with ll or I64: the full signed 64 bits.
//   %u %x %X    without ll/I64 (none or l): the low 32 bits, unsigned;
//               with h: the low 16 bits; hh: the low 8 bits;
//               with ll or I64: all 64 bits, unsigned.
// So "%lu" of -1 prints 4294967295 and "%d" of 5000000000 prints 705032704.
//
// Arguments: each conversion takes the next argument; a '*' width or
// precision takes one before it. An integer conversion accepts a signed, an
// unsigned or a character argument; %c accepts a character or an integer (its
// low 16 bits); %s accepts only a text. Any other argument, a double included,
// is consumed and writes nothing. A '*' whose argument is missing or not an
// integer counts as not given. An unknown conversion is copied as it stands
// and consumes no argument beyond its '*'s.

#include "port/format.h"

#include <climits>
#include <cstring>

namespace octdb::port {

namespace {

// Writes into a caller's buffer of capacity units, keeping one for the NUL.
class BufferOutput {
 public:
  BufferOutput(Char* buffer, size_t capacity)
      : begin_(buffer), next_(buffer), end_(buffer + capacity - 1) {}

  bool full() const { return next_ == end_; }
  void put(Char c) {
    if (next_ != end_) *next_++ = c;
  }
  void fill(Char c, size_t count) {
    const size_t room = static_cast<size_t>(end_ - next_);
    if (count > room) count = room;
    for (size_t i = 0; i < count; ++i) *next_++ = c;
  }
  void write(const Char* text, size_t count) {
    const size_t room = static_cast<size_t>(end_ - next_);
    if (count > room) count = room;
    std::memcpy(next_, text, count * sizeof(Char));
    next_ += count;
  }
  size_t finish() {
    *next_ = 0;
    return static_cast<size_t>(next_ - begin_);
  }

 private:
  Char* begin_;
  Char* next_;
  Char* end_;
};

// Appends to a string without limit.
class StringOutput {
 public:
  explicit StringOutput(WString* out) : out_(out) {}

  bool full() const { return false; }
  void put(Char c) { out_->push_back(c); }
  void fill(Char c, size_t count) { out_->append(count, c); }
  void write(const Char* text, size_t count) { out_->append(text, count); }

 private:
  WString* out_;
};

enum class Length { kNone, kChar, kShort, kLong, kLongLong };

// The flags, width, precision and length of one conversion.
struct FieldFormat {
  bool left = false;    // '-'
  bool zero = false;    // '0'
  bool plus = false;    // '+'
  bool space = false;   // ' '
  bool alternate = false;  // '#'
  size_t width = 0;
  bool hasPrecision = false;
  size_t precision = 0;
  Length length = Length::kNone;
};

bool isDigit(Char c) { return c >= '0' && c <= '9'; }

// Widths and precisions stop growing here, as C's printf limits them to int.
constexpr size_t kMaxNumber = INT_MAX;

// Reads a decimal number at *p; saturates at kMaxNumber.
size_t readNumber(const Char** p) {
  size_t value = 0;
  while (isDigit(**p)) {
    const size_t digit = static_cast<size_t>(**p - '0');
    value = value > (kMaxNumber - digit) / 10 ? kMaxNumber : value * 10 + digit;
    ++*p;
  }
  return value;
}

bool isInteger(const FormatArg& arg) {
  return arg.kind() == FormatArg::Kind::kSigned ||
         arg.kind() == FormatArg::Kind::kUnsigned ||
         arg.kind() == FormatArg::Kind::kChar;
}

// The argument supply: the next argument or null when none is left.
class Arguments {
 public:
  Arguments(const FormatArg* args, size_t count) : args_(args), count_(count) {}
  const FormatArg* next() {
    return index_ < count_ ? &args_[index_++] : nullptr;
  }

 private:
  const FormatArg* args_;
  size_t count_;
  size_t index_ = 0;
};

template <typename Output>
void pad(Output& out, size_t used, const FieldFormat& field) {
  if (field.width > used) out.fill(' ', field.width - used);
}

template <typename Output>
void emitText(Output& out, const FieldFormat& field, const Char* text) {
  if (text == nullptr) text = OCT_T("(null)");
  // Never look beyond the precision: the text need not be terminated there.
  size_t length = 0;
  const size_t limit = field.hasPrecision ? field.precision : SIZE_MAX;
  while (length < limit && text[length] != 0) ++length;
  if (!field.left) pad(out, length, field);
  out.write(text, length);
  if (field.left) pad(out, length, field);
}

template <typename Output>
void emitChar(Output& out, const FieldFormat& field, Char c) {
  // A NUL would end the text early; it is dropped, the padding stays.
  const size_t length = c == 0 ? 0 : 1;
  if (!field.left) pad(out, length, field);
  if (length != 0) out.put(c);
  if (field.left) pad(out, length, field);
}

// An integer given as sign and magnitude, in base 10 or 16.
template <typename Output>
void emitInteger(Output& out, const FieldFormat& field, Char conversion,
                 uint64_t magnitude, bool negative) {
  const bool zeroValue = magnitude == 0;
  Char digits[24];
  size_t count = 0;
  const bool hex = conversion == 'x' || conversion == 'X';
  const char* symbols = conversion == 'X' ? "0123456789ABCDEF"
                                          : "0123456789abcdef";
  const unsigned base = hex ? 16 : 10;
  // Precision 0 with the value 0 prints no digit at all.
  if (magnitude != 0 || !field.hasPrecision || field.precision != 0) {
    do {
      digits[count++] = static_cast<Char>(symbols[magnitude % base]);
      magnitude /= base;
    } while (magnitude != 0);
  }

  Char prefix[2];
  size_t prefixLength = 0;
  const bool isSigned = conversion == 'd' || conversion == 'i';
  if (negative) {
    prefix[prefixLength++] = '-';
  } else if (isSigned && field.plus) {
    prefix[prefixLength++] = '+';
  } else if (isSigned && field.space) {
    prefix[prefixLength++] = ' ';
  }
  if (hex && field.alternate && !zeroValue) {
    prefix[prefixLength++] = '0';
    prefix[prefixLength++] = conversion;
  }

  size_t zeros = 0;
  if (field.hasPrecision) {
    if (field.precision > count) zeros = field.precision - count;
  } else if (field.zero && !field.left &&
             field.width > prefixLength + count) {
    zeros = field.width - prefixLength - count;
  }

  const size_t total = prefixLength + zeros + count;
  if (!field.left) pad(out, total, field);
  out.write(prefix, prefixLength);
  out.fill('0', zeros);
  for (size_t i = count; i > 0 && !out.full(); --i) out.put(digits[i - 1]);
  if (field.left) pad(out, total, field);
}

template <typename Output>
void emitSigned(Output& out, const FieldFormat& field, Char conversion,
                const FormatArg& arg) {
  int64_t value = arg.asSigned();
  switch (field.length) {
    case Length::kChar:
      value = static_cast<int8_t>(value);
      break;
    case Length::kShort:
      value = static_cast<int16_t>(value);
      break;
    case Length::kNone:
    case Length::kLong:
      value = static_cast<int32_t>(value);
      break;
    case Length::kLongLong:
      break;
  }
  const bool negative = value < 0;
  // The magnitude of INT64_MIN is computed in unsigned arithmetic.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value)
                                      : static_cast<uint64_t>(value);
  emitInteger(out, field, conversion, magnitude, negative);
}

template <typename Output>
void emitUnsigned(Output& out, const FieldFormat& field, Char conversion,
                  const FormatArg& arg) {
  uint64_t value = arg.asUnsigned();
  switch (field.length) {
    case Length::kChar:
      value = static_cast<uint8_t>(value);
      break;
    case Length::kShort:
      value = static_cast<uint16_t>(value);
      break;
    case Length::kNone:
    case Length::kLong:
      value = static_cast<uint32_t>(value);
      break;
    case Length::kLongLong:
      break;
  }
  emitInteger(out, field, conversion, value, false);
}

// Reads a '*' argument as a number; false when it is missing or no integer.
bool starArgument(Arguments& args, int64_t* value) {
  const FormatArg* arg = args.next();
  if (arg == nullptr || !isInteger(*arg)) return false;
  const int64_t v = arg->asSigned();
  *value = v > INT_MAX ? INT_MAX : (v < -INT_MAX ? -INT_MAX : v);
  return true;
}

template <typename Output>
void run(Output& out, const Char* format, Arguments& args) {
  const Char* p = format;
  while (*p != 0 && !out.full()) {
    if (*p != '%') {
      // Copy the literal run up to the next conversion in one go.
      const Char* start = p;
      while (*p != 0 && *p != '%') ++p;
      out.write(start, static_cast<size_t>(p - start));
      continue;
    }
    const Char* start = p++;
    if (*p == '%') {
      out.put('%');
      ++p;
      continue;
    }

    FieldFormat field;
    for (;; ++p) {
      if (*p == '-') {
        field.left = true;
      } else if (*p == '0') {
        field.zero = true;
      } else if (*p == '+') {
        field.plus = true;
      } else if (*p == ' ') {
        field.space = true;
      } else if (*p == '#') {
        field.alternate = true;
      } else {
        break;
      }
    }
    if (*p == '*') {
      ++p;
      int64_t width = 0;
      if (starArgument(args, &width)) {
        // A negative width asks for left alignment.
        if (width < 0) {
          field.left = true;
          width = -width;
        }
        field.width = static_cast<size_t>(width);
      }
    } else {
      field.width = readNumber(&p);
    }
    if (*p == '.') {
      ++p;
      field.hasPrecision = true;
      if (*p == '*') {
        ++p;
        int64_t precision = 0;
        // A negative precision counts as not given.
        if (starArgument(args, &precision) && precision >= 0) {
          field.precision = static_cast<size_t>(precision);
        } else {
          field.hasPrecision = false;
        }
      } else {
        field.precision = readNumber(&p);
      }
    }
    if (p[0] == 'h') {
      field.length = p[1] == 'h' ? Length::kChar : Length::kShort;
      p += p[1] == 'h' ? 2 : 1;
    } else if (p[0] == 'l') {
      field.length = p[1] == 'l' ? Length::kLongLong : Length::kLong;
      p += p[1] == 'l' ? 2 : 1;
    } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
      field.length = Length::kLongLong;
      p += 3;
    }

    const Char conversion = *p;
    switch (conversion) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X': {
        ++p;
        const FormatArg* arg = args.next();
        if (arg == nullptr || !isInteger(*arg)) break;
        if (conversion == 'd' || conversion == 'i') {
          emitSigned(out, field, conversion, *arg);
        } else {
          emitUnsigned(out, field, conversion, *arg);
        }
        break;
      }
      case 'c': {
        ++p;
        const FormatArg* arg = args.next();
        if (arg == nullptr || !isInteger(*arg)) break;
        emitChar(out, field, static_cast<Char>(arg->asUnsigned()));
        break;
      }
      case 's': {
        ++p;
        const FormatArg* arg = args.next();
        if (arg == nullptr || arg->kind() != FormatArg::Kind::kText) break;
        emitText(out, field, arg->asText());
        break;
      }
      default:
        // Unknown: copy the conversion as written, its letter included
        // (none when the format ends here, as after a final '%').
        if (*p != 0) ++p;
        out.write(start, static_cast<size_t>(p - start));
        break;
    }
  }
}

}  // namespace

size_t formatMessageArgs(Char* buffer, size_t capacity, const Char* format,
                         const FormatArg* args, size_t argCount) {
  if (buffer == nullptr || capacity == 0) return 0;
  BufferOutput out(buffer, capacity);
  if (format != nullptr) {
    Arguments supply(args, argCount);
    run(out, format, supply);
  }
  return out.finish();
}

WString formatString(const Char* format, const FormatArg* args,
                     size_t argCount) {
  WString result;
  if (format == nullptr) return result;
  StringOutput out(&result);
  Arguments supply(args, argCount);
  run(out, format, supply);
  return result;
}

}  // namespace octdb::port
