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
    struct {
      void* pvRecord;
      void* pRecInfo;
    } brecVal;
  };
};

/* Flags of VariantChangeTypeEx. */
#define VARIANT_NOVALUEPROP 0x01
#define VARIANT_ALPHABOOL 0x02

void VariantInit(VARIANTARG* v);
HRESULT VariantClear(VARIANTARG* v);
HRESULT VariantCopy(VARIANTARG* dst, const VARIANTARG* src);
HRESULT VariantChangeTypeEx(VARIANTARG* dst, const VARIANTARG* src, LCID lcid,
                            uint16_t flags, VARTYPE vt);
int VariantTimeToSystemTime(double vtime, SYSTEMTIME* st);
int SystemTimeToVariantTime(SYSTEMTIME* st, double* vtime);

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lowerBound,
                                 uint32_t elements);
HRESULT SafeArrayGetLBound(SAFEARRAY* sa, uint32_t dim, int32_t* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* sa, uint32_t dim, int32_t* bound);
HRESULT SafeArrayGetElement(SAFEARRAY* sa, int32_t* indices, void* out);
HRESULT SafeArrayPutElement(SAFEARRAY* sa, int32_t* indices, void* in);
HRESULT SafeArrayDestroy(SAFEARRAY* sa);
HRESULT SafeArrayGetVartype(SAFEARRAY* sa, VARTYPE* vt);

BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length);
uint32_t SysStringLen(BSTR text);
void SysFreeString(BSTR text);

#ifdef __cplusplus
}
#endif

#endif /* !_WIN32 */
#endif /* OCTDB_OLEAUTO_H_ */
