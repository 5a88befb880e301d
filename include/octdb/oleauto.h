/*
 * octdb host SDK: the OLE Automation subset on platforms without OLE.
 *
 * On Windows the real <oleauto.h> is used instead and this header only
 * includes it. Elsewhere it declares VARIANT, BSTR, SAFEARRAY, FILETIME and
 * SYSTEMTIME with the OLE field layout and the functions a host needs to
 * build and release values. The implementation is the add-on's port layer,
 * linked statically into hosts as the library `octdb_oleaut`; BSTRs, arrays
 * and VARIANT contents live on the C heap, so the host and the add-on in one
 * process free each other's values.
 *
 * Only OLE-specific type names are declared here (no WORD, DWORD, ULONG...),
 * so that this header can be combined with the ODBC headers, which define
 * those names differently on 64-bit Linux.
 */
#ifndef OCTDB_OLEAUTO_H_
#define OCTDB_OLEAUTO_H_

#if defined(_WIN32)
#include <windows.h>
#include <oleauto.h>
#else

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef char16_t OLECHAR;
/* A wide literal of OLECHARs, as the Windows headers define it. */
#define OLESTR(s) u##s
typedef OLECHAR* BSTR;
typedef uint16_t VARTYPE;
typedef int16_t VARIANT_BOOL;
typedef double DATE;
typedef uint32_t LCID;
typedef int32_t HRESULT;
typedef int32_t SCODE;

#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_FAIL ((HRESULT)0x80004005)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define DISP_E_BADVARTYPE ((HRESULT)0x80020008)
#define DISP_E_TYPEMISMATCH ((HRESULT)0x80020005)
#define DISP_E_OVERFLOW ((HRESULT)0x8002000A)
#define DISP_E_BADINDEX ((HRESULT)0x8002000B)
#define DISP_E_ARRAYISLOCKED ((HRESULT)0x8002000D)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

/* 64-bit currency: the value times 10000. */
typedef union tagCY {
  struct {
    uint32_t Lo;
    int32_t Hi;
  } s;
  int64_t int64;
} CY;

typedef struct _FILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
} FILETIME;

typedef struct _SYSTEMTIME {
  uint16_t wYear;
  uint16_t wMonth;
  uint16_t wDayOfWeek;
  uint16_t wDay;
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
} SYSTEMTIME;

typedef struct tagSAFEARRAYBOUND {
  uint32_t cElements;
  int32_t lLbound;
} SAFEARRAYBOUND;

typedef struct tagSAFEARRAY {
  uint16_t cDims;
  uint16_t fFeatures;
  uint32_t cbElements;
  uint32_t cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
} SAFEARRAY;

#define FADF_HAVEVARTYPE 0x0080
#define FADF_BSTR 0x0100
#define FADF_VARIANT 0x0800

enum VARENUM {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF
};

typedef struct tagVARIANT VARIANT;
typedef VARIANT VARIANTARG;

/* A user-defined record: the widest member of the VARIANT value. */
typedef struct tagBRECORD {
  void* pvRecord;
  void* pRecInfo;
} BRECORD;

/* vt at offset 0, three reserved 16-bit words, the value at offset 8. */
struct tagVARIANT {
  VARTYPE vt;
  uint16_t wReserved1;
  uint16_t wReserved2;
  uint16_t wReserved3;
  union {
    int64_t llVal;
    int32_t lVal;
    uint8_t bVal;
    int16_t iVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    CY cyVal;
    DATE date;
    BSTR bstrVal;
    SAFEARRAY* parray;
    VARIANT* pvarVal;
    void* byref;
    char cVal;
    uint16_t uiVal;
    uint32_t ulVal;
    uint64_t ullVal;
    int32_t intVal;
    uint32_t uintVal;
    BRECORD brecVal;
  };
};

/* Flags of VariantChangeTypeEx. */
#define VARIANT_NOVALUEPROP 0x01
#define VARIANT_ALPHABOOL 0x02

/* VARIANTs. A VARIANT owns its BSTR (VT_BSTR) and its array (VT_ARRAY|x);
 * by-reference values (VT_BYREF|x) own nothing. Without COM, VT_DISPATCH and
 * VT_UNKNOWN are carried as plain pointers: copied as they are, never
 * released. A type code outside the known set gives DISP_E_BADVARTYPE. */

/* Makes v empty (VT_EMPTY, reserved words 0), ignoring what it held. */
void VariantInit(VARIANTARG* v);
/* Releases what v owns and makes it VT_EMPTY. Fails, leaving v as it is, for
 * an unknown type code or a locked array. */
HRESULT VariantClear(VARIANTARG* v);
/* Makes dst (a valid VARIANT, cleared first) a deep copy of src: BSTRs and
 * arrays, VARIANT elements included, are copied. dst == src does nothing.
 * On failure dst is left empty, or unchanged when src's type is unknown. */
HRESULT VariantCopy(VARIANTARG* dst, const VARIANTARG* src);
/* Converts src to type vt into dst (a valid VARIANT, cleared when the
 * conversion succeeds and left as it is otherwise); dst may be src. To
 * VT_BSTR: integers, reals, VT_CY, VT_DATE, VT_BOOL (flags 0 "-1"/"0",
 * VARIANT_ALPHABOOL "True"/"False") and VT_EMPTY (empty text) in the form of
 * the locale lcid: decimal comma for 1031, 1053, 1036 and 1040, point
 * otherwise, no grouping; VT_R8 with at most 15 and VT_R4 with at most 7
 * significant digits, in exponent form ("1E+15", "1.5E-05") when the decimal
 * exponent is below -4 or reaches the digit count; NaN and infinities give
 * "NaN", "Infinity", "-Infinity"; VT_CY with at most 4 decimals, no
 * exponent; dates as "M/D/YYYY h:mm:ss AM" (1033 and unknown locales),
 * "DD.MM.YYYY HH:MM:SS" (1031), "DD/MM/YYYY HH:MM:SS" (1036, 1040),
 * "YYYY-MM-DD HH:MM:SS" (1053, 2052) or "YYYY/MM/DD HH:MM:SS" (1041), the
 * date left out on 1899-12-30 and the time at midnight. Between the numeric
 * types (integers, reals, VT_CY,
 * VT_DATE, VT_BOOL, VT_EMPTY as 0) with rounding half to even and
 * DISP_E_OVERFLOW outside the target's range. Everything else, VT_NULL and
 * texts to numbers included, gives DISP_E_TYPEMISMATCH. */
HRESULT VariantChangeTypeEx(VARIANTARG* dst, const VARIANTARG* src, LCID lcid,
                            uint16_t flags, VARTYPE vt);
/* An OLE date (days since 1899-12-30; for negative dates the whole part
 * counts backwards and the fraction forwards) to calendar fields, rounded to
 * the nearest whole second (wMilliseconds 0), wDayOfWeek filled. Returns 0
 * for dates outside the years 100 to 9999, 1 otherwise. */
int VariantTimeToSystemTime(double vtime, SYSTEMTIME* st);
/* Calendar fields to an OLE date; wMilliseconds and wDayOfWeek are ignored.
 * Returns 0 for invalid fields (year outside 100 to 9999, no such day,
 * hour > 23, minute or second > 59), 1 otherwise. */
int SystemTimeToVariantTime(SYSTEMTIME* st, double* vtime);

/* SAFEARRAYs: one-dimensional vectors only. Every array must come from
 * SafeArrayCreateVector; SafeArrayDestroy frees it. */

/* A vector of `elements` zero-filled elements of type vt (VT_I1, VT_I2,
 * VT_I4, VT_INT, VT_UI1, VT_UI2, VT_UI4, VT_UINT, VT_I8, VT_UI8, VT_R4, VT_R8,
 * VT_CY, VT_DATE, VT_ERROR, VT_BSTR, VT_BOOL or VT_VARIANT) with the given
 * lower bound; null for other types, an upper bound beyond INT32_MAX or no
 * memory. */
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lowerBound,
                                 uint32_t elements);
/* The bounds of dimension dim (only 1 exists: others give DISP_E_BADINDEX).
 * An empty vector's upper bound is its lower bound - 1. */
HRESULT SafeArrayGetLBound(SAFEARRAY* sa, uint32_t dim, int32_t* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* sa, uint32_t dim, int32_t* bound);
/* Copies element indices[0] out: BSTR elements into *(BSTR*)out as a new
 * BSTR the caller frees; VARIANT elements into *(VARIANT*)out, which is
 * taken as uninitialised and receives a deep copy; others byte for byte.
 * DISP_E_BADINDEX outside the bounds, E_INVALIDARG for null arguments. */
HRESULT SafeArrayGetElement(SAFEARRAY* sa, int32_t* indices, void* out);
/* Copies in to element indices[0], releasing what the element held. As on
 * Windows, for a BSTR array in is the BSTR itself (null allowed), for a
 * VARIANT array a VARIANT*, for the others a pointer to the value. */
HRESULT SafeArrayPutElement(SAFEARRAY* sa, int32_t* indices, void* in);
/* Frees the BSTRs and clears the VARIANTs of the elements, then the array.
 * Null is S_OK; a locked array (cLocks > 0) gives DISP_E_ARRAYISLOCKED. */
HRESULT SafeArrayDestroy(SAFEARRAY* sa);
/* The element type the array was created with. */
HRESULT SafeArrayGetVartype(SAFEARRAY* sa, VARTYPE* vt);

/* BSTRs: a 32-bit byte length, the characters and a NUL unit, on the C heap;
 * the BSTR points at the characters. Null is a valid, empty BSTR. */

/* A copy of text up to its NUL; null for null. */
BSTR SysAllocString(const OLECHAR* text);
/* A BSTR of length units copied from text (embedded NULs kept), or zeroed
 * when text is null. */
BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length);
/* The length in units; 0 for null. */
uint32_t SysStringLen(BSTR text);
/* Frees text; null is allowed. */
void SysFreeString(BSTR text);

#ifdef __cplusplus
}
#endif

#endif /* !_WIN32 */
#endif /* OCTDB_OLEAUTO_H_ */
