/*
 * Filters diagnostic messages by level and group, formats them and passes them to the debugger
 * output. The message text and the finished line live in two buffers that all threads share, so
 * one recursive lock covers the path from expand to write, and expandHeld_ tells write whether it
 * has an extra hold to give back. The process-wide instance is published through an atomic
 * pointer, and the list of live objects has a separate lock.
 */
#include "toolkit/kel_cmn_trace.h"

#include <algorithm>
#include <new>

#include "port/debug.h"
#include "port/sync.h"
#include "port/time.h"
#include "toolkit/kel_cmn_exception.h"

namespace octdb {

namespace {

std::atomic<KelCmnTrace*> gTrace{nullptr};

const Char* orEmpty(const Char* text) { return text ? text : OCT_T(""); }

}  // namespace

KelCmnTrace::KelCmnTrace()
    : masks_{kDefaultErrorMask, kDefaultWarningMask, kDefaultInfoMask,
             kDefaultDebugMask} {
  text_[0] = 0;
  line_[0] = 0;
}

int KelCmnTrace::isEnabled(uint32_t level, uint32_t group) const {
  // One common bit is enough. With the default error mask 0xFFFF000F, group 0x10000 gives 1 and
  // group 0x40 gives 0.
  return (mask(level) & group) != 0 ? 1 : 0;
}

uint32_t KelCmnTrace::mask(uint32_t level) const {
  if (level >= kLevelCount) return 0;
  // Relaxed order suffices because a mask stands alone: no other data is published through it.
  return masks_[level].load(std::memory_order_relaxed);
}

void KelCmnTrace::setMask(uint32_t level, uint32_t mask) {
  if (level < kLevelCount) masks_[level].store(mask, std::memory_order_relaxed);
}

void KelCmnTrace::beginExpand() {
  traceLock_.lock();
  // A second expand on the same thread raises the lock count to 2. Dropping it back to 1 leaves
  // exactly the one extra hold that write releases.
  if (expandHeld_) {
    traceLock_.unlock();  // this thread already keeps the lock for write
  } else {
    expandHeld_ = true;
  }
}

// Called from expand's catch block with the lock still held, so the next write can print this text
// and release as usual.
void KelCmnTrace::setExpandFailure() {
  port::formatMessage(text_, OCT_T("%s"),
                      OCT_T("EXCEPTION in KelCmnTrace::expand"));
}

Char KelCmnTrace::levelLetter(uint32_t level) {
  static constexpr Char kLetters[kLevelCount] = {u'E', u'W', u'I', u' '};
  return level < kLevelCount ? kLetters[level] : u' ';
}

const Char* KelCmnTrace::groupText(uint32_t group) {
  switch (group) {
    case kGroupObject:
      return OCT_T("REF");
    case kGroupThread:
      return OCT_T("SRV");
    default:
      return OCT_T("   ");
  }
}

size_t KelCmnTrace::formatLine(Char* line, size_t capacity, uint32_t level,
                               uint32_t group, uint32_t threadId,
                               const SYSTEMTIME& time, const Char* traceId,
                               const Char* text) {
  // The longest result fits kLineCapacity: 27 characters up to the trace id, 60 for the id, a
  // blank, 400 of text and CR LF make 490, plus the NUL.
  return port::formatMessage(
      line, capacity,
      OCT_T("%c %s %4.4d %2.2d-%2.2d:%2.2d:%2.2d.%3.3d %-60.60s %-1.400s\r\n"),
      levelLetter(level), groupText(group), static_cast<int>(threadId % 10000),
      static_cast<int>(time.wDay), static_cast<int>(time.wHour),
      static_cast<int>(time.wMinute), static_cast<int>(time.wSecond),
      static_cast<int>(time.wMilliseconds), orEmpty(traceId), orEmpty(text));
}

int KelCmnTrace::write(uint32_t level, uint32_t group, const Char* traceId,
                       const Char* text, int withHeader) {
  traceLock_.lock();
  int result = 0;
  // An unknown level prints nothing but still reaches the release below, so a preceding expand
  // does not leave the lock held.
  if (level < kLevelCount) {
    if (withHeader) {
      formatLine(line_, kLineCapacity, level, group, port::currentThreadId(),
                 port::localTimeNow(), traceId, text);
    } else {
      port::formatMessage(line_, OCT_T("%-1.400s"), orEmpty(text));
    }
    port::outputDebugString(line_);
    result = 1;
  }
  // Also give up the hold that expand kept for this line. The flag is read
  // under the lock: only the thread that set it can find it set here.
  const bool expandHeld = expandHeld_;
  expandHeld_ = false;
  traceLock_.unlock();
  if (expandHeld) traceLock_.unlock();
  return result;
}

void KelCmnTrace::addLiveObject(const KelCmnObject* object) {
  port::MutexLock lock(&liveLock_);
  try {
    liveObjects_.push_back(object);
  } catch (const std::bad_alloc&) {
    // A debugging aid only: an object that cannot be listed is left out.
  }
}

void KelCmnTrace::removeLiveObject(const KelCmnObject* object) {
  port::MutexLock lock(&liveLock_);
  auto it = std::find(liveObjects_.begin(), liveObjects_.end(), object);
  if (it != liveObjects_.end()) liveObjects_.erase(it);
}

size_t KelCmnTrace::liveObjectCount() const {
  port::MutexLock lock(&liveLock_);
  return liveObjects_.size();
}

std::vector<const KelCmnObject*> KelCmnTrace::liveObjects() const {
  port::MutexLock lock(&liveLock_);
  return liveObjects_;
}

void createTrace() {
  if (gTrace.load(std::memory_order_acquire) != nullptr) return;
  KelCmnTrace* trace = new (std::nothrow) KelCmnTrace();
  if (trace == nullptr) throw KelCmnException();
  KelCmnTrace* expected = nullptr;
  // Only one of several racing creators can replace the null pointer.
  if (!gTrace.compare_exchange_strong(expected, trace,
                                      std::memory_order_acq_rel)) {
    delete trace;  // another thread was quicker
  }
}

void destroyTrace() {
  // The pointer is cleared before the delete, and a repeated call deletes null, which does
  // nothing.
  delete gTrace.exchange(nullptr, std::memory_order_acq_rel);
}

KelCmnTrace* getTrace() { return gTrace.load(std::memory_order_acquire); }

bool toolkitTraceEnabled(uint32_t level, uint32_t group) {
  const KelCmnTrace* trace = getTrace();
  return trace != nullptr && trace->isEnabled(level, group) != 0;
}

}  // namespace octdb
