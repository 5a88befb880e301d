/*
 * Implements the copying and comparing parts of KelCmnString. Constructors, copies and setters
 * meet in set(WStringView), and that and the appenders change the text inside allocating(), so
 * callers see one exception type when memory runs out. Null pointers become empty views before
 * they get there.
 */
#include "toolkit/kel_cmn_string.h"

#include <new>
#include <stdexcept>

#include "toolkit/kel_cmn_exception.h"

namespace octdb {

namespace {

Char foldAscii(Char c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<Char>(c - u'A' + u'a') : c;
}

// Runs an operation that may allocate; an allocation failure becomes the
// toolkit's exception.
template <typename F>
void allocating(F&& operation) {
  try {
    operation();
  } catch (const std::bad_alloc&) {
    throw KelCmnException();
  } catch (const std::length_error&) {
    throw KelCmnException();
  }
}

}  // namespace

KelCmnString::KelCmnString(const Char* text) { set(text); }

KelCmnString::KelCmnString(const Char* text, size_t length) {
  set(text, length);
}

KelCmnString::KelCmnString(WStringView text) { set(text); }

KelCmnString::KelCmnString(const WString& text) { set(WStringView(text)); }

// Written out instead of defaulted, so that a failed copy also raises KelCmnException.
KelCmnString::KelCmnString(const KelCmnString& other) { set(other.view()); }

KelCmnString& KelCmnString::operator=(const KelCmnString& other) {
  if (this != &other) set(other.view());
  return *this;
}

int KelCmnString::set(const Char* text) { return set(textView(text)); }

int KelCmnString::set(const Char* text, size_t length) {
  // A null text ignores the length, since a view of null with a non-zero length would be read on
  // copying.
  return set(text ? WStringView(text, length) : WStringView());
}

int KelCmnString::set(WStringView text) {
  allocating([&] { text_.assign(text); });
  return 1;
}

int KelCmnString::append(const Char* text) { return append(textView(text)); }

int KelCmnString::append(WStringView text) {
  allocating([&] { text_.append(text); });
  return 1;
}

int KelCmnString::append(Char c) {
  allocating([&] { text_.push_back(c); });
  return 1;
}

int KelCmnString::compare(WStringView other) const {
  // The library may return any magnitude, so the result is reduced to -1, 0 or 1.
  int r = view().compare(other);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int KelCmnString::compareNoCase(WStringView other) const {
  return compareNoCaseAscii(view(), other);
}

// Length decides only when the common part is equal: "ab" against "ABC" matches for 2 units, then
// 2 < 3 gives -1. Folding to lower case also sets the order: "Z" sorts after "_" here, but before
// it in compare().
int compareNoCaseAscii(WStringView a, WStringView b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    Char x = foldAscii(a[i]);
    Char y = foldAscii(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int compareNoCaseAscii(const Char* a, const Char* b) {
  return compareNoCaseAscii(textView(a), textView(b));
}

}  // namespace octdb
