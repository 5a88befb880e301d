// KelCmnObject: base of the add-on's shared, reference-counted objects.
//
// Ownership: the creator holds the first reference (the count is 1 after
// construction) and gives it up with release(); the last release deletes
// the object. Containers take references of their own; a function that
// hands an object to its caller adds a reference the caller releases
// (KelCmnRef does that release automatically). The destructor is protected:
// objects live on the heap and die only through release().
//
// Each object has a 32-bit type (every object of the add-on uses
// kObjectTypeOther, "OTH"), a trace id naming it in toolkit trace lines
// (built on first request as "[%s|%8.8lX|]" from the type text and the
// object's address; a class may set its own), and three state bytes.
//
// Lifecycle traces go to the toolkit trace in the object group 0x40:
// "create" and "free" at info level, "addRef %li" and "release %li" at debug
// level, each only when that level's mask has the group bit. While the debug
// mask has bit 0x80 set, new objects are entered in the trace's list of
// live objects and leave it when deleted.
//
// Virtual operations, in the order of their table slots: addRef (0),
// release, getObject, getKey, isObject, hasKey, hasKeyType,
// getObjectTypeText, setTraceId, hasTraceId, getTraceId, getObjectState,
// setObjectState, getTargetState, setTargetState, getUserByte,
// setUserByte (16), the destructor (17), onObjectStateSet,
// onTargetStateSet, getTraceIdText (20). They are declared in this order;
// a derived class declares its own virtual operations after them. (C++
// fixes no table layout; with the usual compilers declaration order is slot
// order, and the destructor takes one slot with MSVC and two with the
// Itanium ABI.)
//
// Addresses in texts: "%8.8lX" of the address. On a 64-bit build the trace
// id shows the low 32 bits of the address (eight digits, as on a 32-bit
// build; enough to tell objects apart in a trace); the key of getKey and
// hasKey uses the whole address so that it stays unique.
//
// Thread safety: addRef and release are atomic. The state bytes are not
// guarded. The trace id has a small lock of its own, so two threads may ask
// for it at once; the pointer getTraceId returns stays valid until the next
// setTraceId, which should therefore be called only while the object is
// being set up.

#ifndef OCTDB_TOOLKIT_KEL_CMN_OBJECT_H_
#define OCTDB_TOOLKIT_KEL_CMN_OBJECT_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "port/platform.h"
#include "toolkit/kel_cmn_string.h"

namespace octdb {

constexpr uint32_t kObjectTypeOther = 0x8000000;

class KelCmnObject {
 public:
  explicit KelCmnObject(uint32_t objectType = kObjectTypeOther);
  KelCmnObject(const KelCmnObject&) = delete;
  KelCmnObject& operator=(const KelCmnObject&) = delete;

  // Returns the new count.
  virtual int32_t addRef();
  // Returns the new count, or 0 when this was the last reference and the
  // object is deleted.
  virtual int32_t release();
  // Stores this object into *object (no reference is added); returns 1, or 0
  // for a null pointer.
  virtual int getObject(KelCmnObject** object);
  // Writes the key (the address as upper-case hexadecimal, at least eight
  // digits) into *key; returns 1, or 0 for a null pointer.
  virtual int getKey(KelCmnString* key) const;
  virtual int isObject(const KelCmnObject* object) const;
  virtual int hasKey(const Char* key) const;
  // 1 for key types 1 and 2.
  virtual int hasKeyType(int keyType) const;
  // Writes the three-letter type text ("OTH", or "???" for a type without
  // text) into *text when text is not null and returns the type text.
  virtual const Char* getObjectTypeText(KelCmnString* text) const;
  // Sets the trace id; a null text empties it. Returns 1.
  virtual int setTraceId(const Char* traceId);
  virtual int hasTraceId() const;
  // The trace id, built first when empty.
  virtual const Char* getTraceId();
  virtual uint8_t getObjectState() const;
  // Sets the state, then calls onObjectStateSet; returns 1.
  virtual int setObjectState(uint8_t state);
  virtual uint8_t getTargetState() const;
  // Sets the state, then calls onTargetStateSet; returns 1.
  virtual int setTargetState(uint8_t state);
  virtual uint8_t getUserByte() const;
  virtual void setUserByte(uint8_t value);

 protected:
  virtual ~KelCmnObject();

 public:
  virtual void onObjectStateSet();
  virtual void onTargetStateSet();
  // The characters of the trace id as they stand: "" when unset.
  virtual const Char* getTraceIdText() const;

  int32_t refCount() const { return refCount_.load(std::memory_order_acquire); }
  uint32_t objectType() const { return objectType_; }

  // The three-letter text of a type code, "???" when it has none.
  static const Char* typeText(uint32_t objectType);

 private:
  std::atomic<int32_t> refCount_{0};
  uint32_t objectType_;
  KelCmnString traceId_;
  uint8_t objectState_ = 0;
  uint8_t targetState_ = 0;
  uint8_t userByte_ = 0;
  bool listedAsLive_ = false;
  mutable std::recursive_mutex traceIdLock_;
};

// Holds one reference to a KelCmnObject and releases it when destroyed.
// Constructed from a pointer it adopts the reference the pointer carries
// (what a look-up handing out a new reference returns); share() adds one.
//
//   KelCmnRef<Task> task(tasks.find(name));
//   if (task) task->connect();
template <typename T>
class KelCmnRef {
 public:
  KelCmnRef() = default;
  explicit KelCmnRef(T* adopted) : object_(adopted) {}
  ~KelCmnRef() { reset(); }
  KelCmnRef(const KelCmnRef& other) : object_(other.object_) {
    if (object_) object_->addRef();
  }
  KelCmnRef& operator=(const KelCmnRef& other) {
    if (this != &other) {
      if (other.object_) other.object_->addRef();
      reset(other.object_);
    }
    return *this;
  }
  KelCmnRef(KelCmnRef&& other) noexcept : object_(other.take()) {}
  KelCmnRef& operator=(KelCmnRef&& other) noexcept {
    if (this != &other) reset(other.take());
    return *this;
  }

  // A holder of a new reference to object (null gives an empty holder).
  static KelCmnRef share(T* object) {
    if (object) object->addRef();
    return KelCmnRef(object);
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }

  // Releases the held reference and adopts another one.
  void reset(T* adopted = nullptr) {
    T* old = std::exchange(object_, adopted);
    if (old) old->release();
  }
  // Gives the held reference to the caller.
  T* take() { return std::exchange(object_, nullptr); }

 private:
  T* object_ = nullptr;
};

}  // namespace octdb

#endif  // OCTDB_TOOLKIT_KEL_CMN_OBJECT_H_
