// The toolkit's lists: ordered lists and hashed maps, of reference-counted
// objects or of plain pointers, and an ordered list of texts.
//
//   KelCmnList<T>              ordered list of objects, one reference each
//   KelCmnPointerList<T>       ordered list of plain pointers, not owned
//   KelCmnStringMap<T>         text -> object (exact, case-sensitive keys)
//   KelCmnKeyMap<T>            uint32_t -> object
//   KelCmnStringPointerMap<T>  text -> plain pointer, not owned
//   KelCmnKeyPointerMap<T>     uint32_t -> plain pointer, not owned
//   KelCmnStringList           ordered list of texts (copies)
//
// For the object kinds T must derive from KelCmnObject: the list takes a
// reference of its own to every element it stores (addRef) and releases it
// when the element leaves the list or the list is destroyed. at() and find()
// hand out a new reference that the caller releases (KelCmnRef does that);
// peek() and peekAt() give the element without a reference, for use while
// the caller holds the list's lock (or otherwise knows the element stays).
// take() and takeAt() remove an element and hand the list's reference to
// the caller. For the pointer kinds the same operations only store and give
// pointers.
//
// Maps keep their entries in insertion order (removal closes the gap), so
// iteration by index is predictable; a key maps to one entry: insert refuses
// (returns 0) a key that exists. Look-ups are hashed; removal is linear in
// the number of entries, as the add-on's maps hold at most a few hundred.
//
// Locking: a list made with withLock owns a recursive KelCmnMutex. Every
// operation takes it, and lock()/unlock() hold it across several operations
// (iteration by index, look-up then removal). Without withLock the list is
// not synchronized and lock()/unlock() do nothing and return 1. References
// of removed elements are released after the operation has let go of the
// lock (unless the caller holds it), because a release may delete the
// element and run its destructor.
//
// Change mark: every insertion and removal sets it; clearChanged() clears it
// (a reader that iterates without holding the lock for the whole pass can
// tell that the list changed meanwhile). It is atomic and may be read and
// cleared without the lock.
//
// Results: operations return 1 on success and 0 on failure (null element,
// index out of range, missing key, memory exhausted); indexOf gives kNotFound
// when the element is absent.

#ifndef OCTDB_TOOLKIT_KEL_CMN_LIST_H_
#define OCTDB_TOOLKIT_KEL_CMN_LIST_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "toolkit/kel_cmn_exception.h"
#include "toolkit/kel_cmn_mutex.h"
#include "toolkit/kel_cmn_object.h"
#include "toolkit/kel_cmn_string.h"

namespace octdb {

// The lock and the change mark shared by every list kind.
class KelCmnListBase {
 public:
  static constexpr size_t kNotFound = static_cast<size_t>(-1);

  KelCmnListBase(const KelCmnListBase&) = delete;
  KelCmnListBase& operator=(const KelCmnListBase&) = delete;

  // Without a lock of its own: 1 at once.
  int lock(int32_t timeoutMs = -1);
  int unlock();
  int hasLock() const { return mutex_ ? 1 : 0; }

  int isChanged() const {
    return changed_.load(std::memory_order_acquire) ? 1 : 0;
  }
  void clearChanged() { changed_.store(false, std::memory_order_release); }

 protected:
  explicit KelCmnListBase(bool withLock);
  ~KelCmnListBase();

  void markChanged() { changed_.store(true, std::memory_order_release); }

  // Holds the list's own lock, if any, for a scope.
  class Guard {
   public:
    explicit Guard(const KelCmnListBase* list) : mutex_(list->mutex_.get()) {
      if (mutex_) mutex_->lock();
    }
    ~Guard() {
      if (mutex_) mutex_->unlock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    KelCmnMutex* mutex_;
  };

 private:
  std::unique_ptr<KelCmnMutex> mutex_;
  std::atomic<bool> changed_{false};
};

// Element policies: what storing and dropping an element means.
struct KelCmnReferencePolicy {
  template <typename T>
  static void acquire(T* object) {
    static_assert(std::is_base_of_v<KelCmnObject, T>,
                  "reference-holding lists need KelCmnObject elements");
    object->addRef();
  }
  template <typename T>
  static void drop(T* object) {
    object->release();
  }
};

struct KelCmnPlainPolicy {
  template <typename T>
  static void acquire(T*) {}
  template <typename T>
  static void drop(T*) {}
};

template <typename T, typename Policy>
class KelCmnBasicList : public KelCmnListBase {
 public:
  explicit KelCmnBasicList(bool withLock = false) : KelCmnListBase(withLock) {}
  ~KelCmnBasicList() { clear(); }

  int append(T* element) { return insertAt(kNotFound, element); }

  // Inserts before index (count() or kNotFound: at the end).
  int insertAt(size_t index, T* element) {
    if (element == nullptr) return 0;
    Guard guard(this);
    if (index == kNotFound) index = items_.size();
    if (index > items_.size()) return 0;
    try {
      items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index),
                    element);
    } catch (const std::bad_alloc&) {
      return 0;
    } catch (const std::length_error&) {
      return 0;
    }
    Policy::acquire(element);
    markChanged();
    return 1;
  }

  int removeAt(size_t index) {
    T* element = takeAt(index);
    if (element == nullptr) return 0;
    Policy::drop(element);
    return 1;
  }

  // Removes the first occurrence of element.
  int remove(const T* element) {
    T* removed = nullptr;
    {
      Guard guard(this);
      size_t index = indexOfLocked(element);
      if (index == kNotFound) return 0;
      removed = takeAtLocked(index);
    }
    Policy::drop(removed);
    return 1;
  }

  // Removes the element at index and hands the list's reference to the
  // caller; null for an index out of range.
  T* takeAt(size_t index) {
    Guard guard(this);
    return takeAtLocked(index);
  }

  size_t indexOf(const T* element) const {
    Guard guard(this);
    return indexOfLocked(element);
  }

  size_t count() const {
    Guard guard(this);
    return items_.size();
  }

  // A new reference to the element at index, or null.
  T* at(size_t index) const {
    Guard guard(this);
    if (index >= items_.size()) return nullptr;
    T* element = items_[index];
    Policy::acquire(element);
    return element;
  }

  // The element at index without a reference, or null.
  T* peek(size_t index) const {
    Guard guard(this);
    return index < items_.size() ? items_[index] : nullptr;
  }

  // Removes every element.
  void clear() {
    std::vector<T*> removed;
    {
      Guard guard(this);
      if (items_.empty()) return;
      removed.swap(items_);
      markChanged();
    }
    for (T* element : removed) Policy::drop(element);
  }

 private:
  size_t indexOfLocked(const T* element) const {
    for (size_t i = 0; i < items_.size(); ++i) {
      if (items_[i] == element) return i;
    }
    return kNotFound;
  }

  T* takeAtLocked(size_t index) {
    if (index >= items_.size()) return nullptr;
    T* element = items_[index];
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
    markChanged();
    return element;
  }

  std::vector<T*> items_;
};

template <typename T>
using KelCmnList = KelCmnBasicList<T, KelCmnReferencePolicy>;
template <typename T>
using KelCmnPointerList = KelCmnBasicList<T, KelCmnPlainPolicy>;

template <typename Key, typename T, typename Policy>
class KelCmnBasicMap : public KelCmnListBase {
 public:
  explicit KelCmnBasicMap(bool withLock = false) : KelCmnListBase(withLock) {}
  ~KelCmnBasicMap() { clear(); }

  // Stores value under key; 0 when the key exists or value is null.
  int insert(const Key& key, T* value) {
    if (value == nullptr) return 0;
    Guard guard(this);
    if (index_.count(key) != 0) return 0;
    try {
      entries_.push_back(Entry{key, value});
      try {
        index_.emplace(key, entries_.size() - 1);
      } catch (...) {
        entries_.pop_back();
        throw;
      }
    } catch (const std::bad_alloc&) {
      return 0;
    } catch (const std::length_error&) {
      return 0;
    } catch (const KelCmnException&) {
      return 0;
    }
    Policy::acquire(value);
    markChanged();
    return 1;
  }

  // A new reference to the value under key, or null.
  T* find(const Key& key) const {
    Guard guard(this);
    T* value = peekLocked(key);
    if (value != nullptr) Policy::acquire(value);
    return value;
  }

  // The value under key without a reference, or null.
  T* peek(const Key& key) const {
    Guard guard(this);
    return peekLocked(key);
  }

  int contains(const Key& key) const {
    Guard guard(this);
    return index_.count(key) != 0 ? 1 : 0;
  }

  // Removes the entry of key and releases its value; 0 when absent.
  int remove(const Key& key) {
    T* value = take(key);
    if (value == nullptr) return 0;
    Policy::drop(value);
    return 1;
  }

  // Removes the entry of key and hands the map's reference to the caller;
  // null when absent.
  T* take(const Key& key) {
    Guard guard(this);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    const size_t position = it->second;
    T* value = entries_[position].value;
    index_.erase(it);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
    for (size_t i = position; i < entries_.size(); ++i) {
      index_[entries_[i].key] = i;
    }
    markChanged();
    return value;
  }

  size_t count() const {
    Guard guard(this);
    return entries_.size();
  }

  // Entries by position, in insertion order. Hold the lock across a loop.
  T* at(size_t position) const {
    Guard guard(this);
    if (position >= entries_.size()) return nullptr;
    T* value = entries_[position].value;
    Policy::acquire(value);
    return value;
  }
  T* peekAt(size_t position) const {
    Guard guard(this);
    return position < entries_.size() ? entries_[position].value : nullptr;
  }
  // The key at position (a copy); Key() when out of range.
  Key keyAt(size_t position) const {
    Guard guard(this);
    return position < entries_.size() ? entries_[position].key : Key();
  }

  // Removes every entry.
  void clear() {
    std::vector<Entry> removed;
    {
      Guard guard(this);
      if (entries_.empty()) return;
      removed.swap(entries_);
      index_.clear();
      markChanged();
    }
    for (Entry& entry : removed) Policy::drop(entry.value);
  }

 private:
  struct Entry {
    Key key;
    T* value;
  };

  T* peekLocked(const Key& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : entries_[it->second].value;
  }

  std::vector<Entry> entries_;
  std::unordered_map<Key, size_t> index_;
};

template <typename T>
using KelCmnStringMap = KelCmnBasicMap<KelCmnString, T, KelCmnReferencePolicy>;
template <typename T>
using KelCmnKeyMap = KelCmnBasicMap<uint32_t, T, KelCmnReferencePolicy>;
template <typename T>
using KelCmnStringPointerMap =
    KelCmnBasicMap<KelCmnString, T, KelCmnPlainPolicy>;
template <typename T>
using KelCmnKeyPointerMap = KelCmnBasicMap<uint32_t, T, KelCmnPlainPolicy>;

// An ordered list of texts; each element is a copy of what was added.
class KelCmnStringList : public KelCmnListBase {
 public:
  explicit KelCmnStringList(bool withLock = false);
  ~KelCmnStringList();

  int append(const KelCmnString& text);
  // Inserts before index (count() or kNotFound: at the end).
  int insertAt(size_t index, const KelCmnString& text);
  int removeAt(size_t index);

  // The first index of an equal text (case-sensitive; a null text counts as
  // empty), or kNotFound.
  size_t indexOf(WStringView text) const;
  size_t indexOf(const Char* text) const { return indexOf(textView(text)); }
  // The same, folding ASCII letters.
  size_t indexOfNoCase(WStringView text) const;
  int contains(WStringView text) const { return indexOf(text) != kNotFound; }
  int contains(const Char* text) const { return indexOf(text) != kNotFound; }

  size_t count() const;
  // A copy of the text at index; empty for an index out of range.
  KelCmnString at(size_t index) const;
  // The text at index without a copy, or null; valid while it stays in the
  // list (hold the lock when others may change it).
  const KelCmnString* peek(size_t index) const;
  void clear();

 private:
  std::vector<KelCmnString> texts_;
};

}  // namespace octdb

#endif  // OCTDB_TOOLKIT_KEL_CMN_LIST_H_
