#include "host/item_values.h"

#include <cstdint>
#include <cstring>

namespace octdb {

namespace {

// VT_I8, VT_UI8 and arrays of them: the types copied and cleared here.
bool isWideInteger(VARTYPE vt) {
  const VARTYPE base = static_cast<VARTYPE>(vt & ~VT_ARRAY);
  return base == VT_I8 || base == VT_UI8;
}

// A new vector with the bounds and 8-byte elements of source (null for
// null).
HRESULT copyWideArray(VARTYPE elementType, SAFEARRAY* source, SAFEARRAY** out) {
  *out = nullptr;
  if (source == nullptr) return S_OK;
  // Only arrays that really hold 64-bit integers: an array of strings or
  // VARIANTs labelled as one would hand out copies nobody frees.
  if (source->cDims != 1 || source->cbElements != sizeof(int64_t) ||
      (source->fFeatures & (FADF_BSTR | FADF_VARIANT)) != 0) {
    return E_INVALIDARG;
  }
  ArrayIndex lower = 0;
  ArrayIndex upper = 0;
  HRESULT hr = SafeArrayGetLBound(source, 1, &lower);
  if (SUCCEEDED(hr)) hr = SafeArrayGetUBound(source, 1, &upper);
  if (FAILED(hr)) return hr;
  const uint32_t count =
      static_cast<uint32_t>(static_cast<int64_t>(upper) - lower + 1);
  SAFEARRAY* copy = SafeArrayCreateVector(elementType, lower, count);
  if (copy == nullptr) return E_OUTOFMEMORY;
  for (uint32_t k = 0; k < count; ++k) {
    ArrayIndex index = static_cast<ArrayIndex>(static_cast<int64_t>(lower) + k);
    int64_t element = 0;
    hr = SafeArrayGetElement(source, &index, &element);
    if (SUCCEEDED(hr)) hr = SafeArrayPutElement(copy, &index, &element);
    if (FAILED(hr)) {
      SafeArrayDestroy(copy);
      return hr;
    }
  }
  *out = copy;
  return S_OK;
}

// Whether clearing a VARIANT of type vt may release anything: false for the
// scalars that hold their value in place (numbers, dates, booleans, error
// codes, VT_DECIMAL, VT_EMPTY and VT_NULL), whose VARIANT can simply be
// freed; true for every other code, an unknown one included.
bool holdsResources(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_INT:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UI8:
    case VT_UINT:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BOOL:
    case VT_ERROR:
    case VT_DECIMAL:
      return false;
    default:
      return true;
  }
}

// hostAlloc of count elements of size bytes each; null when the size does
// not fit the 32-bit request or the host has no memory.
void* allocArray(const HostCallbackTable& host, int32_t count, size_t size) {
  const uint64_t bytes = static_cast<uint64_t>(count) * size;
  if (bytes > UINT32_MAX) return nullptr;
  return host.hostAlloc(static_cast<uint32_t>(bytes));
}

}  // namespace

HRESULT copyItemVariant(VARIANT* dst, const VARIANT* src) {
  if (dst == nullptr || src == nullptr) return E_INVALIDARG;
  if (!isWideInteger(src->vt)) {
    // Some Windows SDKs (MinGW) declare the source without const; VariantCopy
    // never writes to it.
    return VariantCopy(dst, const_cast<VARIANT*>(src));
  }
  if (dst == src) return S_OK;
  HRESULT hr = clearItemVariant(dst);
  if (FAILED(hr)) return hr;
  if (!(src->vt & VT_ARRAY)) {
    *dst = *src;
    return S_OK;
  }
  SAFEARRAY* copy = nullptr;
  hr = copyWideArray(static_cast<VARTYPE>(src->vt & ~VT_ARRAY), src->parray,
                     &copy);
  if (FAILED(hr)) return hr;
  *dst = *src;
  dst->parray = copy;
  return S_OK;
}

HRESULT clearItemVariant(VARIANT* v) {
  if (v == nullptr) return E_INVALIDARG;
  if (!isWideInteger(v->vt)) return VariantClear(v);
  if (v->vt & VT_ARRAY) {
    HRESULT hr = SafeArrayDestroy(v->parray);
    if (FAILED(hr)) return hr;
    v->parray = nullptr;
  }
  v->vt = VT_EMPTY;
  return S_OK;
}

OCTItemValues* copyItemValues(const HostCallbackTable& host,
                              const OCTItemValues* source) {
  if (source == nullptr || host.hostAlloc == nullptr ||
      host.hostFree == nullptr) {
    return nullptr;
  }
  const int32_t count = source->count;
  if (count > 0 && (source->items == nullptr || source->values == nullptr)) {
    return nullptr;
  }
  auto* block =
      static_cast<OCTItemValues*>(host.hostAlloc(sizeof(OCTItemValues)));
  if (block == nullptr) return nullptr;
  // The block is kept releasable at every step, so that a failure can hand
  // it to releaseItemValues whatever has been filled in so far.
  block->count = count;
  block->items = nullptr;
  block->values = nullptr;
  block->reserved = nullptr;
  if (count <= 0) return block;

  block->items =
      static_cast<OCTItem*>(allocArray(host, count, sizeof(OCTItem)));
  if (block->items != nullptr) {
    block->reserved =
        static_cast<uint32_t*>(allocArray(host, count, sizeof(uint32_t)));
  }
  if (block->reserved != nullptr) {
    block->values = static_cast<OCTItemValue*>(
        allocArray(host, count, sizeof(OCTItemValue)));
  }
  if (block->values == nullptr) {
    releaseItemValues(host, block);
    return nullptr;
  }
  std::memset(block->values, 0,
              static_cast<size_t>(count) * sizeof(OCTItemValue));

  for (int32_t i = 0; i < count; ++i) {
    std::memcpy(&block->items[i], &source->items[i], sizeof(OCTItem));
    const OCTItemValue& from = source->values[i];
    OCTItemValue& to = block->values[i];
    to.quality = from.quality;
    to.timestamp = from.timestamp;
    auto* value = static_cast<VARIANT*>(host.hostAlloc(sizeof(VARIANT)));
    if (value == nullptr) {
      releaseItemValues(host, block);
      return nullptr;
    }
    VariantInit(value);
    to.value = value;
    if (from.value != nullptr && FAILED(copyItemVariant(value, from.value))) {
      releaseItemValues(host, block);
      return nullptr;
    }
  }
  return block;
}

void releaseItemValues(const HostCallbackTable& host, OCTItemValues* block) {
  if (block == nullptr) return;
  // Read once: the host's callback could otherwise have changed them for
  // all the compiler knows, and each free would read them again.
  const auto hostFree = host.hostFree;
  if (hostFree == nullptr) return;
  const int32_t count = block->count;
  OCTItem* const items = block->items;
  uint32_t* const reserved = block->reserved;
  OCTItemValue* const values = block->values;
  if (values != nullptr) {
    for (int32_t i = 0; i < count; ++i) {
      VARIANT* value = values[i].value;
      if (value == nullptr) continue;
      if (holdsResources(value->vt)) clearItemVariant(value);
      hostFree(value);
    }
  }
  if (items != nullptr) hostFree(items);
  if (reserved != nullptr) hostFree(reserved);
  if (values != nullptr) hostFree(values);
  hostFree(block);
}

}  // namespace octdb
