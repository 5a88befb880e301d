// The port's additions to the system's OLE Automation on Windows.

#include "port/oleauto.h"

namespace octdb::port {

HRESULT variantToText(const VARIANT& value, LCID lcid, OLECHAR* buffer,
                      size_t capacity, size_t* length) {
  *length = 0;
  VARIANT converted;
  VariantInit(&converted);
  // The Windows declaration takes a non-const source; it is only read.
  const HRESULT hr = VariantChangeTypeEx(
      &converted, const_cast<VARIANT*>(&value), lcid, 0, VT_BSTR);
  if (FAILED(hr)) return hr;
  size_t n = 0;
  if (converted.vt == VT_BSTR && converted.bstrVal != nullptr) {
    while (n < capacity && converted.bstrVal[n] != 0) {
      buffer[n] = converted.bstrVal[n];
      ++n;
    }
  }
  VariantClear(&converted);
  *length = n;
  return S_OK;
}

}  // namespace octdb::port
