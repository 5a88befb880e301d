// KelCmnString: the toolkit's text.
//
// Owns a heap copy of zero-terminated UTF-16 characters. Every setter copies
// its argument; a null argument gives the empty text, so a null text and an
// empty text are the same and compare equal. c_str() is never null.
// Comparisons are case-sensitive, unit by unit; compareNoCase folds the
// ASCII letters only (A-Z to a-z), which is what the configuration keywords
// and options need.
//
// An allocation failure raises KelCmnException. Not thread-safe: a text
// shared between threads needs its owner's lock.

#ifndef OCTDB_TOOLKIT_KEL_CMN_STRING_H_
#define OCTDB_TOOLKIT_KEL_CMN_STRING_H_

#include <cstddef>
#include <functional>
#include <utility>

#include "port/platform.h"

namespace octdb {

// A view of a text that may be null (null gives the empty view).
inline WStringView textView(const Char* text) {
  return text ? WStringView(text) : WStringView();
}

class KelCmnString {
 public:
  KelCmnString() = default;
  KelCmnString(const Char* text);  // NOLINT: null gives the empty text
  KelCmnString(const Char* text, size_t length);
  KelCmnString(WStringView text);                                    // NOLINT
  KelCmnString(const WString& text);                                 // NOLINT
  KelCmnString(WString&& text) noexcept : text_(std::move(text)) {}  // NOLINT

  KelCmnString(const KelCmnString& other);
  KelCmnString& operator=(const KelCmnString& other);
  KelCmnString(KelCmnString&& other) noexcept = default;
  KelCmnString& operator=(KelCmnString&& other) noexcept = default;

  // Setters and appenders copy their argument and return 1; a null text
  // counts as empty.
  int set(const Char* text);
  int set(const Char* text, size_t length);
  int set(WStringView text);
  int append(const Char* text);
  int append(WStringView text);
  int append(Char c);
  void clear() { text_.clear(); }

  size_t length() const { return text_.size(); }
  bool isEmpty() const { return text_.empty(); }
  const Char* c_str() const { return text_.c_str(); }
  Char operator[](size_t i) const { return text_[i]; }

  const WString& str() const { return text_; }
  // The text itself, for a change in place by its owner (no allocation
  // failure is turned into KelCmnException on this path).
  WString& buffer() { return text_; }
  WStringView view() const { return text_; }
  operator WStringView() const { return text_; }  // NOLINT

  // <0, 0 or >0, case-sensitive. A null text counts as empty.
  int compare(WStringView other) const;
  int compare(const Char* other) const { return compare(textView(other)); }
  // <0, 0 or >0, ASCII letters compared without regard to case.
  int compareNoCase(WStringView other) const;
  int compareNoCase(const Char* other) const {
    return compareNoCase(textView(other));
  }
  bool equals(WStringView other) const { return text_ == other; }
  bool equals(const Char* other) const { return text_ == textView(other); }
  bool equalsNoCase(WStringView other) const {
    return compareNoCase(other) == 0;
  }
  bool equalsNoCase(const Char* other) const {
    return compareNoCase(other) == 0;
  }

  friend bool operator==(const KelCmnString& a, const KelCmnString& b) {
    return a.text_ == b.text_;
  }
  friend bool operator==(const KelCmnString& a, const WString& b) {
    return a.text_ == b;
  }
  friend bool operator==(const KelCmnString& a, WStringView b) {
    return a.text_ == b;
  }
  friend bool operator==(const KelCmnString& a, const Char* b) {
    return a.text_ == textView(b);
  }
  friend bool operator<(const KelCmnString& a, const KelCmnString& b) {
    return a.text_ < b.text_;
  }

 private:
  WString text_;
};

// Compares two texts folding only the ASCII letters; <0, 0 or >0. A null
// pointer counts as the empty text.
int compareNoCaseAscii(WStringView a, WStringView b);
int compareNoCaseAscii(const Char* a, const Char* b);

}  // namespace octdb

template <>
struct std::hash<octdb::KelCmnString> {
  size_t operator()(const octdb::KelCmnString& s) const noexcept {
    return std::hash<octdb::WString>()(s.str());
  }
};

#endif  // OCTDB_TOOLKIT_KEL_CMN_STRING_H_
