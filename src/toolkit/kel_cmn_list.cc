/*
 * Implements the optional lock behind all list kinds and the list of texts. Each text operation
 * holds a Guard for its whole body, and a change sets the mark only after the vector has been
 * altered, so a refused index or failed insertion leaves the mark alone.
 */
#include "toolkit/kel_cmn_list.h"

namespace octdb {

KelCmnListBase::KelCmnListBase(bool withLock) {
  // mutex_ stays null otherwise, and that null pointer is what Guard, lock() and unlock() test.
  if (withLock) mutex_ = std::make_unique<KelCmnMutex>();
}

KelCmnListBase::~KelCmnListBase() = default;

int KelCmnListBase::lock(int32_t timeoutMs) {
  return mutex_ ? mutex_->lock(timeoutMs) : 1;
}

int KelCmnListBase::unlock() { return mutex_ ? mutex_->unlock() : 1; }

KelCmnStringList::KelCmnStringList(bool withLock) : KelCmnListBase(withLock) {}

KelCmnStringList::~KelCmnStringList() = default;

int KelCmnStringList::append(const KelCmnString& text) {
  return insertAt(kNotFound, text);
}

int KelCmnStringList::insertAt(size_t index, const KelCmnString& text) {
  Guard guard(this);
  // Resolved under the lock, so an append uses the size of that moment, and before the range
  // check, which would refuse kNotFound. With 3 texts it becomes 3, while an index of 4 is
  // refused.
  if (index == kNotFound) index = texts_.size();
  if (index > texts_.size()) return 0;
  try {
    texts_.insert(texts_.begin() + static_cast<std::ptrdiff_t>(index), text);
  } catch (const std::bad_alloc&) {
    return 0;
  } catch (const std::length_error&) {
    return 0;
  } catch (const KelCmnException&) {
    return 0;
  }
  markChanged();
  return 1;
}

int KelCmnStringList::removeAt(size_t index) {
  Guard guard(this);
  if (index >= texts_.size()) return 0;
  // Later texts move down: removing 1 of 4 puts the old 2 and 3 at 1 and 2, so pointers from
  // peek() at or beyond index no longer hold.
  texts_.erase(texts_.begin() + static_cast<std::ptrdiff_t>(index));
  markChanged();
  return 1;
}

size_t KelCmnStringList::indexOf(WStringView text) const {
  Guard guard(this);
  for (size_t i = 0; i < texts_.size(); ++i) {
    if (texts_[i].equals(text)) return i;
  }
  return kNotFound;
}

size_t KelCmnStringList::indexOfNoCase(WStringView text) const {
  Guard guard(this);
  for (size_t i = 0; i < texts_.size(); ++i) {
    if (texts_[i].equalsNoCase(text)) return i;
  }
  return kNotFound;
}

size_t KelCmnStringList::count() const {
  Guard guard(this);
  return texts_.size();
}

KelCmnString KelCmnStringList::at(size_t index) const {
  Guard guard(this);
  // The copy is complete before the guard lets go, so later changes to the list do not affect it.
  return index < texts_.size() ? texts_[index] : KelCmnString();
}

const KelCmnString* KelCmnStringList::peek(size_t index) const {
  Guard guard(this);
  // The guard covers the look-up only, not the caller's use of the pointer; an insertion that
  // reallocates the vector invalidates it.
  return index < texts_.size() ? &texts_[index] : nullptr;
}

void KelCmnStringList::clear() {
  Guard guard(this);
  // Clearing an empty list is no change, so the mark stays as it was.
  if (texts_.empty()) return;
  texts_.clear();
  markChanged();
}

}  // namespace octdb
