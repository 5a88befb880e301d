/*
 * Exercises the BSTR, SAFEARRAY, VARIANT and OLE date functions through their public calls, with
 * small builders that make input VARIANTs and a helper that turns a conversion result into
 * comparable text. Ownership runs through the whole suite: strings, arrays and VARIANTs are copied
 * on the way into and out of a container, so a test releases its own value and the container's
 * separately. Expected results sit mostly in tables whose rows run through one loop, with
 * SCOPED_TRACE naming the failing row. The VARIANT builders hand over whatever pointer they store,
 * so a value that owns memory must reach VariantClear, directly or through the array that holds
 * it.
 */
#include "port/oleauto.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

using Text = std::u16string;

// The characters of a BSTR, embedded NULs included.
Text textOf(BSTR b) { return b == nullptr ? Text() : Text(b, SysStringLen(b)); }

// Gives a VARIANT fit to be a destination. VariantCopy and VariantChangeTypeEx clear what the
// destination held before, so its type must be valid when they are called.
VARIANT empty() {
  VARIANT v;
  VariantInit(&v);
  return v;
}

// A scalar VARIANT of type vt whose field holds value.
template <typename T, typename V>
VARIANT scalar(VARTYPE vt, T VARIANT::*field, V value) {
  VARIANT v = empty();
  v.vt = vt;
  v.*field = static_cast<T>(value);
  return v;
}

// Takes an int rather than a char-sized type, so that a row can say i1(-128); scalar narrows the
// number to the field's type.
VARIANT i1(int x) { return scalar(VT_I1, &VARIANT::cVal, x); }
VARIANT i2(int16_t x) { return scalar(VT_I2, &VARIANT::iVal, x); }
VARIANT i4(int32_t x) { return scalar(VT_I4, &VARIANT::lVal, x); }
VARIANT int_(int32_t x) { return scalar(VT_INT, &VARIANT::intVal, x); }
VARIANT i8(int64_t x) { return scalar(VT_I8, &VARIANT::llVal, x); }
VARIANT ui1(uint8_t x) { return scalar(VT_UI1, &VARIANT::bVal, x); }
VARIANT ui2(uint16_t x) { return scalar(VT_UI2, &VARIANT::uiVal, x); }
VARIANT ui4(uint32_t x) { return scalar(VT_UI4, &VARIANT::ulVal, x); }
VARIANT uint_(uint32_t x) { return scalar(VT_UINT, &VARIANT::uintVal, x); }
VARIANT ui8(uint64_t x) { return scalar(VT_UI8, &VARIANT::ullVal, x); }
VARIANT r4(float x) { return scalar(VT_R4, &VARIANT::fltVal, x); }
VARIANT r8(double x) { return scalar(VT_R8, &VARIANT::dblVal, x); }
// Takes the raw scaled integer, with 10000 units to one: cy(125000) stands for 12.5 and cy(-1) for
// -0.0001.
VARIANT cy(int64_t x) { return scalar(VT_CY, &VARIANT::llVal, x); }
VARIANT date(double x) { return scalar(VT_DATE, &VARIANT::date, x); }
// Takes an int so that a test can store a value such as 1, which is neither VARIANT_TRUE (-1) nor
// VARIANT_FALSE (0).
VARIANT boolean(int x) { return scalar(VT_BOOL, &VARIANT::boolVal, x); }
VARIANT null() { return scalar(VT_NULL, &VARIANT::llVal, 0); }
// The result owns the new string and needs VariantClear. A null s gives a VT_BSTR with a null
// pointer, which is still a string and not VT_EMPTY.
VARIANT bstr(const char16_t* s) {
  return scalar(VT_BSTR, &VARIANT::bstrVal, SysAllocString(s));
}
// Stores the pointer without copying the array, so the VARIANT takes sa over: clear the VARIANT
// and do not destroy sa as well. A null sa is allowed and leaves nothing to free.
VARIANT array(SAFEARRAY* sa, VARTYPE elementType) {
  return scalar(static_cast<VARTYPE>(VT_ARRAY | elementType), &VARIANT::parray,
                sa);
}

// A vector of BSTRs with the given texts, lower bound lb.
SAFEARRAY* bstrVector(int32_t lb,
                      std::initializer_list<const char16_t*> texts) {
  SAFEARRAY* sa =
      SafeArrayCreateVector(VT_BSTR, lb, static_cast<uint32_t>(texts.size()));
  // Indices passed to the array functions count from the lower bound, not from zero, so the first
  // element is at lb.
  int32_t index = lb;
  for (const char16_t* t : texts) {
    BSTR b = SysAllocString(t);
    // For VT_BSTR the element argument is the string itself, not a pointer to the BSTR variable.
    // The array stores its own copy, which is why b is freed right after.
    EXPECT_EQ(S_OK, SafeArrayPutElement(sa, &index, b));
    SysFreeString(b);
    ++index;
  }
  return sa;
}

// The text VariantChangeTypeEx gives for value, or "<error 0x...>".
std::string toText(const VARIANT& value, LCID lcid, uint16_t flags = 0) {
  VARIANT in = value;  // shallow: the conversion does not change its source
  VARIANT out = empty();
  HRESULT hr = VariantChangeTypeEx(&out, &in, lcid, flags, VT_BSTR);
  if (FAILED(hr)) {
    char buffer[32];
    // The text takes 18 characters and a terminator, which fits the 32 bytes. Putting the HRESULT
    // in the text lets the tables list failures beside ordinary results.
    std::snprintf(buffer, sizeof(buffer), "<error 0x%08X>",
                  static_cast<unsigned>(hr));
    return buffer;
  }
  EXPECT_EQ(VT_BSTR, out.vt);
  std::string result;
  // Narrowing to char keeps the text only for ASCII, which covers the expected strings in the
  // tables.
  for (char16_t c : textOf(out.bstrVal)) result += static_cast<char>(c);
  VariantClear(&out);
  return result;
}

// ---------------------------------------------------------------------------
// BSTR

TEST(BstrTest, AllocatesLengthPrefixedTerminatedStrings) {
  // A null BSTR counts as an empty string: it has length 0 and may be freed. Allocating from a
  // null pointer gives null again.
  EXPECT_EQ(nullptr, SysAllocString(nullptr));
  EXPECT_EQ(0u, SysStringLen(nullptr));
  SysFreeString(nullptr);

  // An empty text is different from null: it gets a real block with length 0 and a terminator, and
  // has to be freed.
  BSTR emptyText = SysAllocString(u"");
  ASSERT_NE(nullptr, emptyText);
  EXPECT_EQ(0u, SysStringLen(emptyText));
  EXPECT_EQ(u'\0', emptyText[0]);
  SysFreeString(emptyText);

  BSTR text = SysAllocString(u"h\u00e9llo");
  ASSERT_NE(nullptr, text);
  uint32_t prefix;
  // The length is a 32-bit number right before the first character. It counts bytes without the
  // terminator: five UTF-16 units make 10. memcpy reads it without assuming anything about
  // alignment or aliasing.
  std::memcpy(&prefix, reinterpret_cast<char*>(text) - 4, 4);
  EXPECT_EQ(10u, prefix);  // byte length in front of the characters
  EXPECT_EQ(5u, SysStringLen(text));
  EXPECT_EQ(Text(u"h\u00e9llo"), textOf(text));
  EXPECT_EQ(u'\0', text[5]);
  SysFreeString(text);
}

TEST(BstrTest, AllocStringLenKeepsEmbeddedNulsAndZeroesWithoutText) {
  const char16_t source[] = {u'a', u'\0', u'b', u'c'};
  // Length 3 covers a, NUL and b. The next source character is c, so the zero checked at text[3]
  // must have been written by the allocation and not copied.
  BSTR text = SysAllocStringLen(source, 3);
  EXPECT_EQ(Text(u"a\0b", 3), textOf(text));
  EXPECT_EQ(u'\0', text[3]);
  SysFreeString(text);

  BSTR blank = SysAllocStringLen(nullptr, 4);
  ASSERT_NE(nullptr, blank);
  EXPECT_EQ(4u, SysStringLen(blank));
  // The loop runs up to and including index 4, which is the terminator after the four blank
  // characters.
  for (int i = 0; i <= 4; ++i) EXPECT_EQ(u'\0', blank[i]);
  SysFreeString(blank);

  // 0x7FFFFFFF characters need 4294967294 bytes; the prefix and terminator push the total past 32
  // bits. The request must fail instead of wrapping round to a small block.
  EXPECT_EQ(nullptr, SysAllocStringLen(nullptr, 0x7FFFFFFFu));  // too long
}

// ---------------------------------------------------------------------------
// SAFEARRAY

TEST(SafeArrayTest, CreatesVectorsOfEverySupportedType) {
  const struct {
    VARTYPE vt;
    uint32_t size;
  } kTypes[] = {
      {VT_I1, 1},
      {VT_UI1, 1},
      {VT_I2, 2},
      {VT_UI2, 2},
      {VT_BOOL, 2},
      {VT_I4, 4},
      {VT_UI4, 4},
      {VT_INT, 4},
      {VT_UINT, 4},
      {VT_R4, 4},
      {VT_I8, 8},
      {VT_UI8, 8},
      {VT_R8, 8},
      {VT_CY, 8},
      {VT_DATE, 8},
      {VT_BSTR, sizeof(BSTR)},
      {VT_VARIANT, sizeof(VARIANT)},
  };
  for (const auto& t : kTypes) {
    SCOPED_TRACE(t.vt);
    // A negative lower bound checks that bounds are signed: three elements from -2 have the
    // indices -2, -1 and 0, so the upper bound is -2 + 3 - 1 = 0.
    SAFEARRAY* sa = SafeArrayCreateVector(t.vt, -2, 3);
    ASSERT_NE(nullptr, sa);
    EXPECT_EQ(1u, sa->cDims);
    EXPECT_EQ(t.size, sa->cbElements);
    VARTYPE vt = 0;
    EXPECT_EQ(S_OK, SafeArrayGetVartype(sa, &vt));
    EXPECT_EQ(t.vt, vt);
    int32_t lb = 0, ub = 0;
    EXPECT_EQ(S_OK, SafeArrayGetLBound(sa, 1, &lb));
    EXPECT_EQ(S_OK, SafeArrayGetUBound(sa, 1, &ub));
    EXPECT_EQ(-2, lb);
    EXPECT_EQ(0, ub);
    // New elements are zero: 0, null BSTRs, empty VARIANTs.
    for (uint32_t i = 0; i < 3 * t.size; ++i) {
      EXPECT_EQ(0, static_cast<unsigned char*>(sa->pvData)[i]);
    }
    EXPECT_EQ(S_OK, SafeArrayDestroy(sa));
  }
  EXPECT_EQ(nullptr, SafeArrayCreateVector(VT_EMPTY, 0, 1));
  EXPECT_EQ(nullptr, SafeArrayCreateVector(VT_NULL, 0, 1));
  // The upper bound would be INT32_MAX + 2 - 1, one more than int32_t can hold, so no array is
  // made.
  EXPECT_EQ(nullptr,
            SafeArrayCreateVector(VT_I4, INT32_MAX, 2));  // ubound overflows
}

TEST(SafeArrayTest, BoundsAndArgumentErrors) {
  // An array may have no elements. Its upper bound is then one below the lower, 5 + 0 - 1 = 4, and
  // even index 5 is out of range.
  SAFEARRAY* emptyArray = SafeArrayCreateVector(VT_I4, 5, 0);
  ASSERT_NE(nullptr, emptyArray);
  int32_t bound = 0;
  EXPECT_EQ(S_OK, SafeArrayGetLBound(emptyArray, 1, &bound));
  EXPECT_EQ(5, bound);
  EXPECT_EQ(S_OK, SafeArrayGetUBound(emptyArray, 1, &bound));
  EXPECT_EQ(4, bound);
  int32_t index = 5;
  int32_t value = 0;
  EXPECT_EQ(DISP_E_BADINDEX, SafeArrayGetElement(emptyArray, &index, &value));
  EXPECT_EQ(S_OK, SafeArrayDestroy(emptyArray));

  SAFEARRAY* sa = SafeArrayCreateVector(VT_I4, 1, 2);
  // Dimensions are numbered from 1, so for a vector both 0 and 2 are out of range.
  EXPECT_EQ(DISP_E_BADINDEX, SafeArrayGetLBound(sa, 0, &bound));
  EXPECT_EQ(DISP_E_BADINDEX, SafeArrayGetUBound(sa, 2, &bound));
  EXPECT_EQ(E_INVALIDARG, SafeArrayGetLBound(nullptr, 1, &bound));
  EXPECT_EQ(E_INVALIDARG, SafeArrayGetUBound(sa, 1, nullptr));
  // The valid indices are 1 and 2. The extreme values check that the range test does not wrap:
  // INT32_MIN minus the lower bound 1 does not fit in int32_t.
  for (int32_t bad : {0, 3, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(DISP_E_BADINDEX, SafeArrayGetElement(sa, &bad, &value));
    EXPECT_EQ(DISP_E_BADINDEX, SafeArrayPutElement(sa, &bad, &value));
  }
  // The index is valid from here on, so each E_INVALIDARG below comes from the null argument and
  // not from a bad index.
  index = 1;
  EXPECT_EQ(E_INVALIDARG, SafeArrayGetElement(nullptr, &index, &value));
  EXPECT_EQ(E_INVALIDARG, SafeArrayGetElement(sa, nullptr, &value));
  EXPECT_EQ(E_INVALIDARG, SafeArrayGetElement(sa, &index, nullptr));
  EXPECT_EQ(E_INVALIDARG, SafeArrayPutElement(sa, &index, nullptr));
  VARTYPE vt;
  EXPECT_EQ(E_INVALIDARG, SafeArrayGetVartype(nullptr, &vt));

  for (int32_t i = 1; i <= 2; ++i) {
    int32_t in = i * 100;
    EXPECT_EQ(S_OK, SafeArrayPutElement(sa, &i, &in));
  }
  index = 2;
  EXPECT_EQ(S_OK, SafeArrayGetElement(sa, &index, &value));
  EXPECT_EQ(200, value);

  // A lock count above zero makes SafeArrayDestroy refuse and leave the array intact. The count
  // has to go back to 0 before the real destroy, or the array would leak.
  sa->cLocks = 1;
  EXPECT_EQ(DISP_E_ARRAYISLOCKED, SafeArrayDestroy(sa));
  sa->cLocks = 0;
  EXPECT_EQ(S_OK, SafeArrayDestroy(sa));
  EXPECT_EQ(S_OK, SafeArrayDestroy(nullptr));
}

TEST(SafeArrayTest, BstrElementsAreCopiedInAndOut) {
  SAFEARRAY* sa = SafeArrayCreateVector(VT_BSTR, 0, 2);
  int32_t index = 0;
  BSTR mine = SysAllocString(u"first");
  ASSERT_EQ(S_OK, SafeArrayPutElement(sa, &index, mine));
  mine[0] = u'F';  // the array holds its own copy
  // Replacing an element frees the old string (ASan reports a leak if not).
  ASSERT_EQ(S_OK, SafeArrayPutElement(sa, &index, mine));
  SysFreeString(mine);

  BSTR out = nullptr;
  ASSERT_EQ(S_OK, SafeArrayGetElement(sa, &index, &out));
  EXPECT_EQ(Text(u"First"), textOf(out));
  // The caller gets a new string and not the pointer kept in the array, so out is freed here and
  // the element again by SafeArrayDestroy.
  EXPECT_NE(static_cast<BSTR*>(sa->pvData)[0], out);
  SysFreeString(out);

  index = 1;  // never set: a null BSTR comes out as null
  out = SysAllocString(u"x");
  // SafeArrayGetElement overwrites the output pointer without freeing what it pointed to. previous
  // keeps the old string reachable so that it can be freed.
  BSTR previous = out;
  ASSERT_EQ(S_OK, SafeArrayGetElement(sa, &index, &out));
  EXPECT_EQ(nullptr, out);
  SysFreeString(previous);
  EXPECT_EQ(S_OK, SafeArrayDestroy(sa));
}

TEST(SafeArrayTest, VariantElementsHoldDeepCopies) {
  SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  int32_t index = 0;
  VARIANT inner = array(bstrVector(0, {u"a", u"b"}), VT_BSTR);
  ASSERT_EQ(S_OK, SafeArrayPutElement(sa, &index, &inner));
  // Clearing the source before anything is read back means that the later reads can succeed only
  // if the element has its own array and strings.
  VariantClear(&inner);  // the element does not share the inner array
  index = 1;
  VARIANT text = bstr(u"text");
  ASSERT_EQ(S_OK, SafeArrayPutElement(sa, &index, &text));
  VariantClear(&text);

  VARIANT out;
  // Unlike VariantCopy, SafeArrayGetElement must not clear its output first: with these bytes it
  // would act on a garbage type and pointer.
  std::memset(&out, 0xAB, sizeof(out));  // taken as uninitialised
  index = 0;
  ASSERT_EQ(S_OK, SafeArrayGetElement(sa, &index, &out));
  ASSERT_EQ(VT_ARRAY | VT_BSTR, out.vt);
  BSTR second = nullptr;
  int32_t innerIndex = 1;
  ASSERT_EQ(S_OK, SafeArrayGetElement(out.parray, &innerIndex, &second));
  EXPECT_EQ(Text(u"b"), textOf(second));
  SysFreeString(second);
  // out is a deep copy with its own inner array, so it is cleared apart from the outer array.
  VariantClear(&out);
  EXPECT_EQ(S_OK, SafeArrayDestroy(sa));  // clears both elements
}

// ---------------------------------------------------------------------------
// VARIANT lifetime

TEST(VariantTest, InitClearAndBadTypes) {
  VARIANT v;
  // Filling with ones first means that the zeros checked below must come from VariantInit.
  std::memset(&v, 0xFF, sizeof(v));
  VariantInit(&v);
  EXPECT_EQ(VT_EMPTY, v.vt);
  EXPECT_EQ(0, v.wReserved1 | v.wReserved2 | v.wReserved3);

  v = bstr(u"gone");
  EXPECT_EQ(S_OK, VariantClear(&v));
  EXPECT_EQ(VT_EMPTY, v.vt);

  // These cover a gap in the base types, VT_VARIANT with no modifier, an array of VT_EMPTY, a
  // modifier bit other than VT_ARRAY and VT_BYREF, and all bits set. VariantClear must leave the
  // bad code in place, and VariantCopy must refuse it as a source.
  for (VARTYPE bad :
       {VARTYPE{15}, VARTYPE{VT_VARIANT}, VARTYPE{VT_ARRAY | VT_EMPTY},
        VARTYPE{0x1003}, VARTYPE{0xFFFF}}) {
    SCOPED_TRACE(bad);
    VARIANT b = empty();
    b.vt = bad;
    EXPECT_EQ(DISP_E_BADVARTYPE, VariantClear(&b));
    EXPECT_EQ(bad, b.vt);
    VARIANT dst = empty();
    EXPECT_EQ(DISP_E_BADVARTYPE, VariantCopy(&dst, &b));
  }
  int32_t referenced = 7;
  VARIANT byref = scalar(VT_BYREF | VT_I4, &VARIANT::byref, &referenced);
  EXPECT_EQ(S_OK, VariantClear(&byref));  // the referenced value is not owned
  EXPECT_EQ(VT_EMPTY, byref.vt);
}

// Every one of the 65536 type codes: the known base types, alone or with
// VT_ARRAY or VT_BYREF (VT_VARIANT only with one, VT_EMPTY and VT_NULL
// never) are cleared, with the value zeroed; every other code is refused
// and left as it is.
TEST(VariantTest, ClearAcceptsExactlyTheKnownTypeCodes) {
  // VT_EMPTY, VT_NULL and VT_VARIANT are left out because valid() has separate rules for which
  // modifiers they may carry.
  const VARTYPE kBaseTypes[] = {
      VT_I2,   VT_I4,  VT_R4,  VT_R8,  VT_CY,  VT_DATE,    VT_BSTR,
      VT_DISPATCH, VT_ERROR, VT_BOOL, VT_UNKNOWN, VT_DECIMAL, VT_I1,
      VT_UI1,  VT_UI2, VT_UI4, VT_I8,  VT_UI8, VT_INT,     VT_UINT};
  auto valid = [&](unsigned code) {
    const unsigned modifiers = code & (VT_ARRAY | VT_BYREF);
    // Bits outside the type mask and the two modifiers make a code invalid, whatever its base type
    // is.
    if (code & ~(VT_TYPEMASK | VT_ARRAY | VT_BYREF)) return false;
    const unsigned base = code & VT_TYPEMASK;
    if (base == VT_EMPTY || base == VT_NULL) return modifiers == 0;
    if (base == VT_VARIANT) return modifiers != 0;
    for (VARTYPE known : kBaseTypes) {
      if (base == known) return true;
    }
    return false;
  };
  // Counts the codes that valid() allows, so the total at the end, 22 + 63 = 85, checks valid()
  // itself against a sum worked out by hand.
  int accepted = 0;
  for (unsigned code = 0; code <= 0xFFFF; ++code) {
    VARIANT v;
    std::memset(&v, 0, sizeof(v));
    v.vt = static_cast<VARTYPE>(code);
    // A value field that is not zero; null where the type owns a pointer.
    const bool ownsPointer = (code & VT_BYREF) == 0 &&
                             ((code & VT_ARRAY) != 0 || code == VT_BSTR);
    // VariantClear would free a BSTR or array pointer, so those stay null. With VT_BYREF the
    // pointer is not owned and may be any number. VT_DISPATCH and VT_UNKNOWN get 0x1234 too, so
    // the test relies on VariantClear not calling through them.
    if (!ownsPointer) v.llVal = 0x1234;
    const HRESULT hr = VariantClear(&v);
    if (valid(code)) {
      ++accepted;
      EXPECT_EQ(S_OK, hr) << code;
      EXPECT_EQ(VT_EMPTY, v.vt) << code;
      EXPECT_EQ(0, v.llVal) << code;
    } else {
      EXPECT_EQ(DISP_E_BADVARTYPE, hr) << code;
      EXPECT_EQ(code, v.vt) << code;
    }
    // An accepted v is VT_EMPTY by now and copies with S_OK; a refused one still has its bad code,
    // which VariantCopy must refuse as well.
    VARIANT copy = empty();
    EXPECT_EQ(valid(code) ? S_OK : DISP_E_BADVARTYPE, VariantCopy(&copy, &v))
        << code;
  }
  // 20 value types plus VT_EMPTY and VT_NULL alone; 21 with each modifier
  // and with both.
  EXPECT_EQ(22 + 3 * 21, accepted);
}

TEST(VariantTest, CopyIsDeepAndClearsTheDestination) {
  VARIANT source = bstr(u"value");
  VARIANT dst = bstr(u"old");  // freed by the copy (ASan would report it)
  ASSERT_EQ(S_OK, VariantCopy(&dst, &source));
  ASSERT_EQ(VT_BSTR, dst.vt);
  EXPECT_NE(source.bstrVal, dst.bstrVal);
  EXPECT_EQ(Text(u"value"), textOf(dst.bstrVal));
  // Clearing the destination first would free the very string that is to be copied, so copying a
  // VARIANT onto itself has to be handled before that step.
  EXPECT_EQ(S_OK, VariantCopy(&dst, &dst));  // copying onto itself keeps it
  EXPECT_EQ(Text(u"value"), textOf(dst.bstrVal));
  VariantClear(&source);
  VariantClear(&dst);

  // A null string or array is copied as a null pointer with its type kept; it does not turn into
  // VT_EMPTY or an empty string.
  VARIANT nullText = bstr(nullptr);
  ASSERT_EQ(S_OK, VariantCopy(&dst, &nullText));
  EXPECT_EQ(VT_BSTR, dst.vt);
  EXPECT_EQ(nullptr, dst.bstrVal);

  VARIANT nullArray = array(nullptr, VT_I4);
  ASSERT_EQ(S_OK, VariantCopy(&dst, &nullArray));
  EXPECT_EQ(VT_ARRAY | VT_I4, dst.vt);
  EXPECT_EQ(nullptr, dst.parray);
  EXPECT_EQ(S_OK, VariantClear(&dst));
}

TEST(VariantTest, CopiesNestedArraysIndependently) {
  // A VARIANT array whose elements hold a BSTR array and a VT_I8 array.
  SAFEARRAY* outer = SafeArrayCreateVector(VT_VARIANT, 1, 2);
  VARIANT texts = array(bstrVector(0, {u"x", u"y", u"z"}), VT_BSTR);
  SAFEARRAY* numbers = SafeArrayCreateVector(VT_I8, -1, 2);
  // The lower bound is -1, so slot 1 of the raw data is index 0, which is where the value is read
  // back below. INT64_MIN shows that all 64 bits survive the copies.
  static_cast<int64_t*>(numbers->pvData)[1] = INT64_MIN;
  VARIANT wide = array(numbers, VT_I8);
  int32_t index = 1;
  ASSERT_EQ(S_OK, SafeArrayPutElement(outer, &index, &texts));
  index = 2;
  ASSERT_EQ(S_OK, SafeArrayPutElement(outer, &index, &wide));
  VariantClear(&texts);
  VariantClear(&wide);
  // source takes over outer, so clearing source destroys the outer array with both of its
  // elements.
  VARIANT source = array(outer, VT_VARIANT);

  VARIANT copy = empty();
  ASSERT_EQ(S_OK, VariantCopy(&copy, &source));
  ASSERT_EQ(VT_ARRAY | VT_VARIANT, copy.vt);
  ASSERT_NE(outer, copy.parray);
  int32_t lb = 0, ub = 0;
  SafeArrayGetLBound(copy.parray, 1, &lb);
  SafeArrayGetUBound(copy.parray, 1, &ub);
  EXPECT_EQ(1, lb);
  EXPECT_EQ(2, ub);
  VariantClear(&source);  // the copy must survive its source

  // Left uninitialised on purpose, since SafeArrayGetElement writes it without reading it. It is
  // cleared before its second use because it then owns a copy.
  VARIANT element;
  index = 1;
  ASSERT_EQ(S_OK, SafeArrayGetElement(copy.parray, &index, &element));
  BSTR text = nullptr;
  int32_t innerIndex = 2;
  ASSERT_EQ(S_OK, SafeArrayGetElement(element.parray, &innerIndex, &text));
  EXPECT_EQ(Text(u"z"), textOf(text));
  SysFreeString(text);
  VariantClear(&element);

  index = 2;
  ASSERT_EQ(S_OK, SafeArrayGetElement(copy.parray, &index, &element));
  ASSERT_EQ(VT_ARRAY | VT_I8, element.vt);
  int64_t number = 0;
  innerIndex = 0;
  ASSERT_EQ(S_OK, SafeArrayGetElement(element.parray, &innerIndex, &number));
  EXPECT_EQ(INT64_MIN, number);
  VariantClear(&element);
  VariantClear(&copy);
}

// ---------------------------------------------------------------------------
// VariantChangeTypeEx to VT_BSTR

constexpr LCID kEnglish = 1033, kGerman = 1031, kSwedish = 1053, kFrench = 1036,
               kItalian = 1040, kChinese = 2052, kJapanese = 1041;

TEST(ChangeTypeTest, RealsAndCurrencyFollowTheLocalesDecimalSeparator) {
  // R8 shows up to 15 significant digits and R4 up to 7, then changes to the exponent form:
  // 1234567 stays as it is, but 12345678 becomes 1.234568E+07. Small values change below 0.0001.
  // Currency is the raw integer divided by 10000 with trailing zeros dropped, so 125000 gives
  // 12.5.
  const struct {
    VARIANT value;
    const char* point;  // 1033, 2052, 1041
    const char* comma;  // 1031, 1053, 1036, 1040
  } kCases[] = {
      {r8(1e15), "1E+15", "1E+15"},
      {r8(123456789012345.0), "123456789012345", "123456789012345"},
      {r8(0.0001), "0.0001", "0,0001"},
      {r8(0.000015), "1.5E-05", "1,5E-05"},
      {r8(1.5), "1.5", "1,5"},
      {r8(3.14159265358979), "3.14159265358979", "3,14159265358979"},
      {r8(1.0 / 3.0), "0.333333333333333", "0,333333333333333"},
      {r8(-2.5e20), "-2.5E+20", "-2,5E+20"},
      {r8(999999999999999.9), "1E+15",
       "1E+15"},  // rounds up into the exponent form
      {r8(100.0), "100", "100"},
      {r8(-0.0), "0", "0"},
      {r8(std::numeric_limits<double>::quiet_NaN()), "NaN", "NaN"},
      {r8(std::numeric_limits<double>::infinity()), "Infinity", "Infinity"},
      {r8(-std::numeric_limits<double>::infinity()), "-Infinity", "-Infinity"},
      {r4(0.1f), "0.1", "0,1"},
      {r4(1234567.0f), "1234567", "1234567"},
      {r4(12345678.0f), "1.234568E+07", "1,234568E+07"},
      {r4(-0.00001f), "-1E-05", "-1E-05"},
      {cy(125000), "12.5", "12,5"},
      {cy(-1), "-0.0001", "-0,0001"},
      {cy(INT64_MAX), "922337203685477.5807", "922337203685477,5807"},
      {cy(INT64_MIN), "-922337203685477.5808", "-922337203685477,5808"},
      {cy(10000000), "1000", "1000"},
      {cy(0), "0", "0"},
  };
  for (const auto& c : kCases) {
    // 0 and 9999 are not among the locale constants above; they are expected to give the decimal
    // point.
    for (LCID lcid : {kEnglish, kChinese, kJapanese, LCID{0}, LCID{9999}}) {
      SCOPED_TRACE(std::string(c.point) + " lcid " + std::to_string(lcid));
      EXPECT_EQ(c.point, toText(c.value, lcid));
    }
    for (LCID lcid : {kGerman, kSwedish, kFrench, kItalian}) {
      SCOPED_TRACE(std::string(c.comma) + " lcid " + std::to_string(lcid));
      EXPECT_EQ(c.comma, toText(c.value, lcid));
    }
  }
}

TEST(ChangeTypeTest, TextsDoNotFollowTheProcessLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied into a string because a later setlocale call may overwrite the buffer that previous
  // points to.
  const std::string saved = previous != nullptr ? previous : "C";
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
    GTEST_SKIP() << "de_DE.UTF-8 is not installed";
  }
  // Under this locale the C library's own formatting writes 1,5. Both texts are made while it is
  // in force and compared after the saved locale is back, so later tests are not affected.
  const std::string english = toText(r8(1.5), kEnglish);
  const std::string currency = toText(cy(15000), kEnglish);
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ("1.5", english);
  EXPECT_EQ("1.5", currency);
}

TEST(ChangeTypeTest, IntegersBooleansAndSpecialValues) {
  const struct {
    VARIANT value;
    uint16_t flags;
    const char* expected;
  } kCases[] = {
      {i1(-128), 0, "-128"},
      {i2(-32768), 0, "-32768"},
      {i4(INT32_MIN), 0, "-2147483648"},
      {int_(42), 0, "42"},
      {i8(INT64_MIN), 0, "-9223372036854775808"},
      {ui1(255), 0, "255"},
      {ui2(65535), 0, "65535"},
      {ui4(UINT32_MAX), 0, "4294967295"},
      {uint_(7), 0, "7"},
      {ui8(UINT64_MAX), 0, "18446744073709551615"},
      {boolean(VARIANT_TRUE), 0, "-1"},
      {boolean(VARIANT_FALSE), 0, "0"},
      {boolean(1), 0, "-1"},  // any non-zero value is true
      {boolean(VARIANT_TRUE), VARIANT_ALPHABOOL, "True"},
      {boolean(VARIANT_FALSE), VARIANT_ALPHABOOL, "False"},
      {empty(), 0, ""},
      {null(), 0, "<error 0x80020005>"},
      {array(nullptr, VT_I4), 0, "<error 0x80020005>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    // Running the rows in German shows that True and False are not translated. The error text
    // 0x80020005 is DISP_E_TYPEMISMATCH, the result for VT_NULL and for arrays.
    EXPECT_EQ(c.expected, toText(c.value, kGerman, c.flags));
  }
}

TEST(ChangeTypeTest, DatesInEachLocale) {
  const double kAfternoon =
      43200.0 + (13 * 3600 + 45 * 60 + 7) / 86400.0;  // 2018-04-10 13:45:07
  const double kMidnight = 43200.0;
  const double kTimeOnly = 0.5 + 5 / 86400.0;  // 12:00:05 on day 0
  // A date with no time part prints the date alone, and a time on day 0 prints the time alone.
  const struct {
    LCID lcid;
    const char* afternoon;
    const char* midnight;
    const char* timeOnly;
  } kCases[] = {
      {kEnglish, "4/10/2018 1:45:07 PM", "4/10/2018", "12:00:05 PM"},
      {kGerman, "10.04.2018 13:45:07", "10.04.2018", "12:00:05"},
      {kSwedish, "2018-04-10 13:45:07", "2018-04-10", "12:00:05"},
      {kFrench, "10/04/2018 13:45:07", "10/04/2018", "12:00:05"},
      {kItalian, "10/04/2018 13:45:07", "10/04/2018", "12:00:05"},
      {kChinese, "2018-04-10 13:45:07", "2018-04-10", "12:00:05"},
      {kJapanese, "2018/04/10 13:45:07", "2018/04/10", "12:00:05"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.lcid);
    EXPECT_EQ(c.afternoon, toText(date(kAfternoon), c.lcid));
    EXPECT_EQ(c.midnight, toText(date(kMidnight), c.lcid));
    EXPECT_EQ(c.timeOnly, toText(date(kTimeOnly), c.lcid));
  }
  // Day 0 at midnight has neither part, so the time is printed. The 12-hour clock writes hour 0 as
  // 12 AM.
  EXPECT_EQ("12:00:00 AM", toText(date(0.0), kEnglish));
  EXPECT_EQ("12:30:00 AM", toText(date(0.5 / 24), kEnglish));
  EXPECT_EQ("12:00:00", toText(date(-0.5), kGerman));  // day 0, time forwards
  // The whole part counts days and the fraction is the time within that day, even below zero:
  // -1.25 is one day before 30.12.1899, at a quarter of the day, 06:00.
  EXPECT_EQ("29.12.1899 06:00:00", toText(date(-1.25), kGerman));
  // 3e6 lies beyond 2958465, the last day of year 9999, and gives E_INVALIDARG (0x80070057).
  EXPECT_EQ("<error 0x80070057>", toText(date(3e6), kEnglish));
}

TEST(ChangeTypeTest, BstrSourceAndInPlaceConversion) {
  VARIANT v = bstr(u"keep");
  // Source and destination are the same VARIANT, so the result has to be complete before the old
  // value is cleared.
  ASSERT_EQ(S_OK, VariantChangeTypeEx(&v, &v, kEnglish, 0, VT_BSTR));
  EXPECT_EQ(Text(u"keep"), textOf(v.bstrVal));
  VARIANT out = empty();
  EXPECT_EQ(DISP_E_TYPEMISMATCH,
            VariantChangeTypeEx(&out, &v, kEnglish, 0, VT_I4));
  EXPECT_EQ(VT_EMPTY, out.vt);  // unchanged on failure
  VariantClear(&v);

  // A plain assignment is enough because v was cleared just above; otherwise its string would
  // leak.
  v = r8(2.25);
  ASSERT_EQ(S_OK, VariantChangeTypeEx(&v, &v, kGerman, 0, VT_BSTR));
  ASSERT_EQ(VT_BSTR, v.vt);
  EXPECT_EQ(Text(u"2,25"), textOf(v.bstrVal));

  out = bstr(u"replaced");  // the destination is cleared before it is set
  VARIANT source = i4(5);
  ASSERT_EQ(S_OK, VariantChangeTypeEx(&out, &source, kEnglish, 0, VT_BSTR));
  EXPECT_EQ(Text(u"5"), textOf(out.bstrVal));
  VariantClear(&out);
  VariantClear(&v);

  EXPECT_EQ(E_INVALIDARG,
            VariantChangeTypeEx(nullptr, &source, kEnglish, 0, VT_BSTR));
  EXPECT_EQ(DISP_E_BADVARTYPE,
            VariantChangeTypeEx(&out, &source, kEnglish, 0, 0x0FFF));
}

// ---------------------------------------------------------------------------
// VariantChangeTypeEx between numbers

TEST(ChangeTypeTest, NumericTargets) {
  // Halves round to the even neighbour: 2.5 gives 2, 3.5 gives 4 and -1.5 gives -2. Values outside
  // the target's range, and NaN, overflow instead of being cut off. Expected CY values are the raw
  // scaled integer: 1.23456 * 10000 = 12345.6 rounds to 12346.
  const struct {
    const char* name;
    VARIANT value;
    VARTYPE target;
    HRESULT hr;
    double expected;  // read back as a double from the target field
  } kCases[] = {
      {"R8 2.5 to I4 rounds to even", r8(2.5), VT_I4, S_OK, 2},
      {"R8 3.5 to I4 rounds to even", r8(3.5), VT_I4, S_OK, 4},
      {"R8 -2.5 to I4", r8(-2.5), VT_I4, S_OK, -2},
      {"R8 -2.6 to I4", r8(-2.6), VT_I4, S_OK, -3},
      {"R8 too big for I4", r8(2147483648.0), VT_I4, DISP_E_OVERFLOW, 0},
      {"R8 NaN to I4", r8(std::nan("")), VT_I4, DISP_E_OVERFLOW, 0},
      {"I4 300 to UI1", i4(300), VT_UI1, DISP_E_OVERFLOW, 0},
      {"I4 -1 to UI4", i4(-1), VT_UI4, DISP_E_OVERFLOW, 0},
      {"I2 -7 to R8", i2(-7), VT_R8, S_OK, -7},
      {"UI8 max to I8", ui8(UINT64_MAX), VT_I8, DISP_E_OVERFLOW, 0},
      {"CY 2.5 to I4", cy(25000), VT_I4, S_OK, 2},
      {"CY -1.5 to I4", cy(-15000), VT_I4, S_OK, -2},
      {"CY to R8", cy(12345), VT_R8, S_OK, 1.2345},
      {"R8 to CY", r8(1.23456), VT_CY, S_OK, 12346},
      {"BOOL true to I2", boolean(VARIANT_TRUE), VT_I2, S_OK, -1},
      {"R8 0.5 to BOOL", r8(0.5), VT_BOOL, S_OK, -1},
      {"EMPTY to I4", empty(), VT_I4, S_OK, 0},
      {"R8 1e39 to R4", r8(1e39), VT_R4, DISP_E_OVERFLOW, 0},
      {"NULL to I4", null(), VT_I4, DISP_E_TYPEMISMATCH, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    VARIANT out = empty();
    ASSERT_EQ(c.hr, VariantChangeTypeEx(&out, &c.value, kEnglish, 0, c.target));
    // A failed conversion must leave the destination as it was, and there is no value to read.
    if (FAILED(c.hr)) {
      EXPECT_EQ(VT_EMPTY, out.vt);
      continue;
    }
    ASSERT_EQ(c.target, out.vt);
    double got = 0;
    // Handles the targets that succeed in the table. A new successful row with another target type
    // needs a case here, or the test fails at the default.
    switch (c.target) {
      case VT_I2: got = out.iVal; break;
      case VT_I4: got = out.lVal; break;
      case VT_R8: got = out.dblVal; break;
      case VT_CY: got = static_cast<double>(out.cyVal.int64); break;
      case VT_BOOL: got = out.boolVal; break;
      default: FAIL() << "no reader for the target";
    }
    EXPECT_DOUBLE_EQ(c.expected, got);
  }
}

// ---------------------------------------------------------------------------
// OLE dates

struct Fields {
  // dayOfWeek counts from 0 for Sunday to 6 for Saturday. It stands last here, while SYSTEMTIME
  // has it between month and day, so the two initialiser lists are not interchangeable.
  int year, month, day, hour, minute, second, dayOfWeek;
};

void expectFields(const Fields& f, const SYSTEMTIME& st) {
  EXPECT_EQ(f.year, st.wYear);
  EXPECT_EQ(f.month, st.wMonth);
  EXPECT_EQ(f.day, st.wDay);
  EXPECT_EQ(f.hour, st.wHour);
  EXPECT_EQ(f.minute, st.wMinute);
  EXPECT_EQ(f.second, st.wSecond);
  EXPECT_EQ(f.dayOfWeek, st.wDayOfWeek);
  EXPECT_EQ(0, st.wMilliseconds);
}

TEST(DateTest, ConvertsBothWays) {
  // Each row is converted to fields and back again. Day 61 is 1 March 1900, since 1900 was not a
  // leap year: day 2 is 1 January, plus 31 and 28 days.
  const struct {
    double date;
    Fields fields;
  } kCases[] = {
      {0.0, {1899, 12, 30, 0, 0, 0, 6}},
      {1.0, {1899, 12, 31, 0, 0, 0, 0}},
      {61.0, {1900, 3, 1, 0, 0, 0, 4}},
      {25569.0, {1970, 1, 1, 0, 0, 0, 4}},
      {36585.5, {2000, 2, 29, 12, 0, 0, 2}},
      {43200.0 + (13 * 3600 + 45 * 60 + 7) / 86400.0,
       {2018, 4, 10, 13, 45, 7, 2}},
      // Negative dates: whole days backwards, the fraction forwards.
      {-1.0, {1899, 12, 29, 0, 0, 0, 5}},
      {-1.25, {1899, 12, 29, 6, 0, 0, 5}},
      {-109512.25, {1600, 2, 29, 6, 0, 0, 2}},
      // The edges of the range.
      {-657434.0, {100, 1, 1, 0, 0, 0, 5}},
      {-657434.5, {100, 1, 1, 12, 0, 0, 5}},
      {2958465.0 + 86399 / 86400.0, {9999, 12, 31, 23, 59, 59, 5}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.date);
    SYSTEMTIME st;
    // A field that the conversion forgets to set shows up as 0xFFFF instead of passing as zero.
    std::memset(&st, 0xFF, sizeof(st));
    ASSERT_EQ(1, VariantTimeToSystemTime(c.date, &st));
    expectFields(c.fields, st);
    st.wMilliseconds = 999;  // ignored
    st.wDayOfWeek = 3;       // ignored
    double back = 0;
    ASSERT_EQ(1, SystemTimeToVariantTime(&st, &back));
    // The tolerance is about 86 microseconds, far below one second, so an error of a single second
    // fails.
    EXPECT_NEAR(c.date, back, 1e-9);
  }
}

TEST(DateTest, RoundsToTheNearestSecond) {
  const double kSecond = 1.0 / 86400;
  const double kNoon = 43200.5;  // 2018-04-10 12:00:00
  // Rounding can carry into the day. 86399.6 seconds round to 86400, so 10 April becomes 11 April
  // at midnight. For negative dates the time still runs forwards, so the carry from 29 December
  // 1899 goes to the 30th and not back to the 28th.
  const struct {
    double date;
    Fields fields;
  } kCases[] = {
      {kNoon + 0.499 * kSecond, {2018, 4, 10, 12, 0, 0, 2}},
      {kNoon + 0.501 * kSecond, {2018, 4, 10, 12, 0, 1, 2}},
      {kNoon - 0.4 * kSecond, {2018, 4, 10, 12, 0, 0, 2}},
      {43200.0 + 86399.6 * kSecond,
       {2018, 4, 11, 0, 0, 0, 3}},  // into the next day
      {-1.0 - 86399.6 * kSecond,
       {1899, 12, 30, 0, 0, 0, 6}},  // negative: the same
      {-1.0 - 86399.4 * kSecond, {1899, 12, 29, 23, 59, 59, 5}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.date);
    SYSTEMTIME st;
    ASSERT_EQ(1, VariantTimeToSystemTime(c.date, &st));
    expectFields(c.fields, st);
  }
}

TEST(DateTest, RejectsDatesOutsideTheYears100To9999) {
  SYSTEMTIME st;
  // The first two are one day outside either end of the range. The third is still on the last day
  // of 9999 but rounds up into year 10000, so the range has to hold after rounding too. -1e10 does
  // not even fit a 32-bit day count.
  for (double bad :
       {-657435.0, 2958466.0, 2958465.0 + 86399.6 / 86400, std::nan(""),
        std::numeric_limits<double>::infinity(), -1e10}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(0, VariantTimeToSystemTime(bad, &st));
  }
  EXPECT_EQ(0, VariantTimeToSystemTime(0.0, nullptr));
}

TEST(DateTest, RejectsInvalidSystemTimes) {
  // The zero in third place is the day of the week, which is ignored; the date is 29 February 2024
  // at 23:59:59.
  const SYSTEMTIME kValid = {2024, 2, 0, 29, 23, 59, 59, 0};
  double d = 0;
  SYSTEMTIME valid = kValid;
  // The unchanged time must be accepted first, so that each rejection below is due to the change
  // made by its row.
  ASSERT_EQ(1, SystemTimeToVariantTime(&valid, &d));
  const struct {
    const char* name;
    // The lambdas capture nothing, so they convert to plain function pointers. The two February
    // rows change only the year: 2023 and 1900 are not leap years, as 1900 divides by 100 but not
    // by 400.
    void (*change)(SYSTEMTIME&);
  } kCases[] = {
      {"year 99", [](SYSTEMTIME& s) { s.wYear = 99; }},
      {"year 10000", [](SYSTEMTIME& s) { s.wYear = 10000; }},
      {"month 0", [](SYSTEMTIME& s) { s.wMonth = 0; }},
      {"month 13", [](SYSTEMTIME& s) { s.wMonth = 13; }},
      {"day 0", [](SYSTEMTIME& s) { s.wDay = 0; }},
      {"29 February 2023", [](SYSTEMTIME& s) { s.wYear = 2023; }},
      {"29 February 1900", [](SYSTEMTIME& s) { s.wYear = 1900; }},
      {"31 April",
       [](SYSTEMTIME& s) {
         s.wMonth = 4;
         // April needs its own day because the base day, 29, would be valid there.
         s.wDay = 31;
       }},
      {"hour 24", [](SYSTEMTIME& s) { s.wHour = 24; }},
      {"minute 60", [](SYSTEMTIME& s) { s.wMinute = 60; }},
      {"second 60", [](SYSTEMTIME& s) { s.wSecond = 60; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row keeps one bad field from hiding whether the next is checked.
    SYSTEMTIME st = kValid;
    c.change(st);
    EXPECT_EQ(0, SystemTimeToVariantTime(&st, &d));
  }
  EXPECT_EQ(0, SystemTimeToVariantTime(nullptr, &d));
  EXPECT_EQ(0, SystemTimeToVariantTime(&valid, nullptr));
}

}  // namespace
