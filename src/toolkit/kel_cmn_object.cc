#include "toolkit/kel_cmn_object.h"

#include "port/format.h"
#include "toolkit/kel_cmn_trace.h"

namespace octdb {

namespace {

constexpr uint32_t kGroup = KelCmnTrace::kGroupObject;

// The address as the key shows it: all of it, at least eight digits.
WString keyText(const KelCmnObject* object) {
  return port::formatToString(
      OCT_T("%8.8llX"),
      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(object)));
}

// The address as the trace id shows it: the low 32 bits.
uint32_t traceAddress(const KelCmnObject* object) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(object));
}

bool traceEnabled(uint32_t level) { return toolkitTraceEnabled(level, kGroup); }

}  // namespace

KelCmnObject::KelCmnObject(uint32_t objectType) : objectType_(objectType) {
  if (traceEnabled(KelCmnTrace::kLevelInfo)) {
    toolkitTrace(KelCmnTrace::kLevelInfo, kGroup, getTraceId(),
                 OCT_T("create"));
  }
  KelCmnTrace* trace = getTrace();
  if (trace != nullptr && (trace->mask(KelCmnTrace::kLevelDebug) &
                           KelCmnTrace::kGroupLiveObjects) != 0) {
    trace->addLiveObject(this);
    listedAsLive_ = true;
  }
  addRef();
}

KelCmnObject::~KelCmnObject() {
  if (traceEnabled(KelCmnTrace::kLevelInfo)) {
    toolkitTrace(KelCmnTrace::kLevelInfo, kGroup, getTraceId(), OCT_T("free"));
  }
  if (listedAsLive_) {
    if (KelCmnTrace* trace = getTrace()) trace->removeLiveObject(this);
  }
  refCount_.store(-1, std::memory_order_relaxed);
  objectType_ = 0;
}

int32_t KelCmnObject::addRef() {
  int32_t count = refCount_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (traceEnabled(KelCmnTrace::kLevelDebug)) {
    toolkitTrace(KelCmnTrace::kLevelDebug, kGroup, getTraceId(),
                 OCT_T("addRef %li"), count);
  }
  return count;
}

int32_t KelCmnObject::release() {
  // Once the count is down, another thread may delete the object at any
  // moment, so the trace id for the line is copied before.
  const bool traced = traceEnabled(KelCmnTrace::kLevelDebug);
  KelCmnString traceId;
  if (traced) traceId.set(getTraceId());
  int32_t count = refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (traced) {
    toolkitTrace(KelCmnTrace::kLevelDebug, kGroup, traceId.c_str(),
                 OCT_T("release %li"), count);
  }
  if (count > 0) return count;
  delete this;
  return 0;
}

int KelCmnObject::getObject(KelCmnObject** object) {
  if (object == nullptr) return 0;
  *object = this;
  return 1;
}

int KelCmnObject::getKey(KelCmnString* key) const {
  if (key == nullptr) return 0;
  key->set(keyText(this));
  return 1;
}

int KelCmnObject::isObject(const KelCmnObject* object) const {
  return object == this ? 1 : 0;
}

int KelCmnObject::hasKey(const Char* key) const {
  return key != nullptr && keyText(this) == key ? 1 : 0;
}

int KelCmnObject::hasKeyType(int keyType) const {
  return keyType == 1 || keyType == 2 ? 1 : 0;
}

const Char* KelCmnObject::typeText(uint32_t objectType) {
  return objectType == kObjectTypeOther ? OCT_T("OTH") : OCT_T("???");
}

const Char* KelCmnObject::getObjectTypeText(KelCmnString* text) const {
  const Char* type = typeText(objectType_);
  if (text != nullptr) text->set(type);
  return type;
}

int KelCmnObject::setTraceId(const Char* traceId) {
  std::lock_guard<std::recursive_mutex> lock(traceIdLock_);
  traceId_.set(traceId);
  return 1;
}

int KelCmnObject::hasTraceId() const {
  std::lock_guard<std::recursive_mutex> lock(traceIdLock_);
  return traceId_.isEmpty() ? 0 : 1;
}

const Char* KelCmnObject::getTraceId() {
  // Built and stored under the trace id's lock, so that two threads asking
  // at once neither race nor see a half-written text. The lock is
  // recursive: setTraceId, which may be a derived class's, takes it again.
  std::lock_guard<std::recursive_mutex> lock(traceIdLock_);
  if (!hasTraceId()) {
    WString id = port::formatToString(
        OCT_T("[%s|%8.8lX|]"), getObjectTypeText(nullptr), traceAddress(this));
    setTraceId(id.c_str());
  }
  return getTraceIdText();
}

uint8_t KelCmnObject::getObjectState() const { return objectState_; }

int KelCmnObject::setObjectState(uint8_t state) {
  objectState_ = state;
  onObjectStateSet();
  return 1;
}

uint8_t KelCmnObject::getTargetState() const { return targetState_; }

int KelCmnObject::setTargetState(uint8_t state) {
  targetState_ = state;
  onTargetStateSet();
  return 1;
}

uint8_t KelCmnObject::getUserByte() const { return userByte_; }

void KelCmnObject::setUserByte(uint8_t value) { userByte_ = value; }

void KelCmnObject::onObjectStateSet() {}

void KelCmnObject::onTargetStateSet() {}

const Char* KelCmnObject::getTraceIdText() const {
  std::lock_guard<std::recursive_mutex> lock(traceIdLock_);
  return traceId_.c_str();
}

}  // namespace octdb
