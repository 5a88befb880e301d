// VARIANTs from fuzz bytes, as a host could hand them over: scalars of
// every type code the renderer knows and of codes it does not, BSTRs (null,
// with NUL units inside), and vectors of every element type, VARIANT
// vectors holding further values (arrays among them) included. Now and then
// the VARIANT's type code names another element type than its array holds,
// as a careless host might write it.
//
// The value owns what it holds the way OLE Automation defines it:
// VariantClear (or clearItemVariant) releases it, whatever the type code
// says about the array, because arrays are destroyed by their own
// descriptor.

#ifndef OCTDB_FUZZ_VARIANT_BUILDER_H_
#define OCTDB_FUZZ_VARIANT_BUILDER_H_

#include <cstdint>
#include <cstring>
#include <limits>

#include "fuzz_support.h"
#include "port/oleauto.h"

namespace octdb::fuzz {

// The element types SafeArrayCreateVector accepts.
inline constexpr VARTYPE kArrayElementTypes[] = {
    VT_I1, VT_I2,  VT_I4,  VT_INT,  VT_UI1,  VT_UI2,   VT_UI4,  VT_UINT, VT_I8,
    VT_UI8, VT_R4, VT_R8,  VT_CY,   VT_DATE, VT_ERROR, VT_BSTR, VT_BOOL, VT_VARIANT};

// Element type codes that VariantClear accepts with the array bit, for the
// type code of a VARIANT that misnames its array.
inline constexpr VARTYPE kArrayLabelTypes[] = {
    VT_I1,   VT_I2,    VT_I4,   VT_INT,  VT_UI1,      VT_UI2,     VT_UI4,
    VT_UINT, VT_I8,    VT_UI8,  VT_R4,   VT_R8,       VT_CY,      VT_DATE,
    VT_BSTR, VT_BOOL,  VT_VARIANT, VT_ERROR, VT_DISPATCH, VT_UNKNOWN, VT_DECIMAL};

// Dates that matter: around 1899-12-30 (where negative dates count their
// fraction forwards), the ends of the years 100 to 9999, and beyond.
inline double interestingDate(ByteReader& in) {
  static const double kDays[] = {0.0,       1.0,      -1.0,       -0.5,
                                 43200.5,   -657434.0, 2958465.0, 2958466.0,
                                 -657435.0, 1e300,    -1e300};
  const uint8_t pick = in.byte();
  const double day = kDays[pick % (sizeof(kDays) / sizeof(kDays[0]))];
  // A time of day to the millisecond or finer, and a hair off it.
  const double fraction = static_cast<double>(in.u32() % 86400000u) / 86400000.0;
  const double hair = static_cast<double>(static_cast<int8_t>(in.byte())) * 1e-10;
  return day + (day < 0 ? -fraction : fraction) + hair;
}

inline BSTR makeBstr(ByteReader& in) {
  const uint8_t how = in.byte();
  if ((how & 0x0F) == 0) return nullptr;
  const WString text = in.text(64);
  // Sometimes with NUL units inside: the length counts them.
  return SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
}

void buildVariant(ByteReader& in, VARIANT* v, int depth);

// A vector of type elementType with elements from the input; null when the
// bounds do not fit (the VARIANT then carries a null array).
inline SAFEARRAY* buildArray(ByteReader& in, VARTYPE elementType, int depth) {
  const uint32_t elements = in.byte() % 13;
  int32_t lower = 0;
  switch (in.byte() % 6) {
    case 0: lower = 0; break;
    case 1: lower = 1; break;
    case 2: lower = -static_cast<int32_t>(in.byte()); break;
    case 3: lower = std::numeric_limits<int32_t>::min(); break;
    case 4:  // the upper bound at the type's maximum, or one beyond
      lower = static_cast<int32_t>(static_cast<int64_t>(std::numeric_limits<int32_t>::max()) -
                                   elements + (in.flag() ? 1 : 2));
      break;
    default: lower = static_cast<int32_t>(in.u32()); break;
  }
  SAFEARRAY* array = SafeArrayCreateVector(elementType, lower, elements);
  if (array == nullptr) return nullptr;
  for (uint32_t i = 0; i < elements; ++i) {
    int32_t index = static_cast<int32_t>(static_cast<int64_t>(lower) + i);
    switch (elementType) {
      case VT_BSTR: {
        BSTR text = makeBstr(in);
        SafeArrayPutElement(array, &index, text);  // copies
        SysFreeString(text);
        break;
      }
      case VT_VARIANT: {
        VARIANT element;
        buildVariant(in, &element, depth - 1);
        SafeArrayPutElement(array, &index, &element);  // deep copy
        VariantClear(&element);
        break;
      }
      case VT_DATE: {
        double date = in.flag() ? interestingDate(in) : 0.0;
        if (date == 0.0) {
          const uint64_t bits = in.u64();
          std::memcpy(&date, &bits, sizeof date);
        }
        SafeArrayPutElement(array, &index, &date);
        break;
      }
      default: {
        const uint64_t bits = in.u64();  // the element's bytes, little-endian
        SafeArrayPutElement(array, &index, const_cast<uint64_t*>(&bits));
        break;
      }
    }
  }
  return array;
}

// Fills *v (taken as uninitialised). depth bounds the nesting of VARIANT
// vectors.
inline void buildVariant(ByteReader& in, VARIANT* v, int depth) {
  // VariantInit leaves the value as it was: a type code without a value
  // below must find a null pointer there, not what the stack held.
  std::memset(v, 0, sizeof *v);
  VariantInit(v);
  const uint8_t kind = in.byte();
  switch (kind % 24) {
    case 0: v->vt = VT_EMPTY; break;
    case 1: v->vt = VT_NULL; break;
    case 2: v->vt = VT_I1; v->cVal = static_cast<char>(in.byte()); break;
    case 3: v->vt = VT_I2; v->iVal = static_cast<int16_t>(in.u16()); break;
    case 4: v->vt = VT_I4; v->lVal = static_cast<int32_t>(in.u32()); break;
    case 5: v->vt = VT_INT; v->intVal = static_cast<int32_t>(in.u32()); break;
    case 6: v->vt = VT_UI1; v->bVal = in.byte(); break;
    case 7: v->vt = VT_UI2; v->uiVal = in.u16(); break;
    case 8: v->vt = VT_UI4; v->ulVal = in.u32(); break;
    case 9: v->vt = VT_UINT; v->uintVal = in.u32(); break;
    case 10: v->vt = VT_I8; v->llVal = static_cast<int64_t>(in.u64()); break;
    case 11: v->vt = VT_UI8; v->ullVal = in.u64(); break;
    case 12: {
      v->vt = VT_R4;
      const uint32_t bits = in.u32();
      std::memcpy(&v->fltVal, &bits, sizeof bits);
      break;
    }
    case 13: {
      v->vt = VT_R8;
      const uint64_t bits = in.u64();
      std::memcpy(&v->dblVal, &bits, sizeof bits);
      break;
    }
    case 14: v->vt = VT_CY; v->cyVal.int64 = static_cast<int64_t>(in.u64()); break;
    case 15: v->vt = VT_DATE; v->date = interestingDate(in); break;
    case 16: {
      v->vt = VT_DATE;
      const uint64_t bits = in.u64();
      std::memcpy(&v->date, &bits, sizeof bits);
      break;
    }
    case 17:
    case 18: v->vt = VT_BSTR; v->bstrVal = makeBstr(in); break;
    case 19: v->vt = VT_BOOL; v->boolVal = static_cast<VARIANT_BOOL>(in.u16()); break;
    case 20: {
      // Any type code, with no value: unknown codes, by-reference values
      // and arrays without a descriptor.
      v->vt = in.u16();
      break;
    }
    default: {
      if (depth <= 0) {
        v->vt = VT_I2;
        v->iVal = static_cast<int16_t>(in.u16());
        break;
      }
      const VARTYPE elementType =
          kArrayElementTypes[in.byte() % (sizeof(kArrayElementTypes) / sizeof(VARTYPE))];
      VARTYPE label = elementType;
      if ((in.byte() & 0x1F) == 0) {
        label = kArrayLabelTypes[in.byte() % (sizeof(kArrayLabelTypes) / sizeof(VARTYPE))];
      }
      v->vt = static_cast<VARTYPE>(VT_ARRAY | label);
      v->parray = buildArray(in, elementType, depth);
      break;
    }
  }
}

}  // namespace octdb::fuzz

#endif  // OCTDB_FUZZ_VARIANT_BUILDER_H_
