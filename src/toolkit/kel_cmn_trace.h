// KelCmnTrace: the toolkit's own diagnostics on the debugger output.
//
// One instance per process, created by the library's load step
// (createTrace) and deleted by its unload step (destroyTrace); getTrace()
// gives it, or null outside that time. Lines never reach the host.
//
// Filtering: one 32-bit mask per level (error, warning, info, debug); each
// bit enables one group at that level. Defaults: error 0xFFFF000F, warning
// 0xFFFF000F, info 0x200000, debug 0, so only errors and warnings of the
// system's groups are written.
//
// Writing one message takes three steps, done together by trace():
//   1. isEnabled(level, group); nothing more when it gives 0. This test
//      takes no lock.
//   2. expand(format, args...) formats the message text (at most 400
//      characters, longer output is cut) into the trace's text buffer. It
//      takes the trace lock and keeps it.
//   3. write(level, group, traceId, text, withHeader) builds the line,
//      passes it to the debugger output and releases the lock.
// The lock is recursive and held from expand to write, so lines of
// different threads never mix. write also works without a prior expand.
//
// A line with header is
//   "%c %s %4.4d %2.2d-%2.2d:%2.2d:%2.2d.%3.3d %-60.60s %-1.400s\r\n"
// with the level letter ("E", "W", "I", " "), the group text ("REF" for
// 0x40, "SRV" for 0x200, three blanks for any other group), the thread id
// modulo 10000, day of the month and local time with milliseconds, the
// reporting object's trace id padded or cut to 60 characters, and the text.
// Without header the line is the text alone, cut to 400 characters.
//
// The trace also keeps the list of live objects, filled by KelCmnObject
// while the debug mask has bit 0x80 set; it has a lock of its own.
//
// Example:
//   toolkitTrace(KelCmnTrace::kLevelError, KelCmnTrace::kGroupSystem,
//                getTraceId(), OCT_T("Undefined type: %s"), name);

#ifndef OCTDB_TOOLKIT_KEL_CMN_TRACE_H_
#define OCTDB_TOOLKIT_KEL_CMN_TRACE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "port/format.h"
#include "port/mutex.h"
#include "port/platform.h"
#include "toolkit/kel_cmn_mutex.h"
#include "toolkit/kel_cmn_string.h"

namespace octdb {

class KelCmnObject;

class KelCmnTrace {
 public:
  static constexpr uint32_t kLevelError = 0;
  static constexpr uint32_t kLevelWarning = 1;
  static constexpr uint32_t kLevelInfo = 2;
  static constexpr uint32_t kLevelDebug = 3;
  static constexpr uint32_t kLevelCount = 4;

  static constexpr uint32_t kGroupObject = 0x40;        // object lifecycle
  static constexpr uint32_t kGroupLiveObjects = 0x80;   // debug mask only
  static constexpr uint32_t kGroupThread = 0x200;       // thread failures
  static constexpr uint32_t kGroupSystem = 0x80000000;  // the add-on

  static constexpr uint32_t kDefaultErrorMask = 0xFFFF000F;
  static constexpr uint32_t kDefaultWarningMask = 0xFFFF000F;
  static constexpr uint32_t kDefaultInfoMask = 0x200000;
  static constexpr uint32_t kDefaultDebugMask = 0;

  static constexpr size_t kMaxTextLength = 400;
  static constexpr size_t kMaxTraceIdLength = 60;
  // The longest line: header, a 60-character trace id, 400 characters of
  // text and CR LF, with room to spare.
  static constexpr size_t kLineCapacity = 512;

  KelCmnTrace();
  ~KelCmnTrace() = default;
  KelCmnTrace(const KelCmnTrace&) = delete;
  KelCmnTrace& operator=(const KelCmnTrace&) = delete;

  // 1 when the level's mask has any bit of group set; 0 for a level above
  // kLevelDebug.
  int isEnabled(uint32_t level, uint32_t group) const;

  // The mask of a level (0 for an unknown level). The system never changes
  // the masks; setMask is for tests and debugging sessions.
  uint32_t mask(uint32_t level) const;
  void setMask(uint32_t level, uint32_t mask);

  // Formats the message text and returns it; takes the trace lock and keeps
  // it until write. The text stays valid until the next expand. A second
  // expand before write keeps the lock only once.
  template <typename... A>
  const Char* expand(const Char* format, const A&... args) {
    beginExpand();
    try {
      if (format == nullptr) {
        text_[0] = 0;
      } else {
        port::formatMessage(text_, format, traceArg(args)...);
      }
    } catch (...) {
      setExpandFailure();
    }
    return text_;
  }

  // Writes one line and releases the lock taken by expand. Returns 1, or 0
  // for a level above kLevelDebug (nothing is written then). A null trace
  // id or text counts as empty.
  int write(uint32_t level, uint32_t group, const Char* traceId,
            const Char* text, int withHeader);

  // isEnabled, expand and write in one call, with header.
  template <typename... A>
  void trace(uint32_t level, uint32_t group, const Char* traceId,
             const Char* format, const A&... args) {
    if (!isEnabled(level, group)) return;
    const Char* text = expand(format, args...);
    write(level, group, traceId, text, 1);
  }

  // Builds a line with header into line (capacity units, NUL included) and
  // returns its length. write uses it with the current thread and the local
  // time.
  static size_t formatLine(Char* line, size_t capacity, uint32_t level,
                           uint32_t group, uint32_t threadId,
                           const SYSTEMTIME& time, const Char* traceId,
                           const Char* text);
  static Char levelLetter(uint32_t level);  // blank for an unknown level
  static const Char* groupText(uint32_t group);

  // The list of live objects. Adding an object twice lists it twice;
  // removing takes out one entry.
  void addLiveObject(const KelCmnObject* object);
  void removeLiveObject(const KelCmnObject* object);
  size_t liveObjectCount() const;
  std::vector<const KelCmnObject*> liveObjects() const;  // a copy

 private:
  // Text arguments of the toolkit's own type are passed as their characters.
  template <typename T>
  static const T& traceArg(const T& value) {
    return value;
  }
  static const Char* traceArg(const KelCmnString& value) {
    return value.c_str();
  }

  void beginExpand();
  void setExpandFailure();

  std::atomic<uint32_t> masks_[kLevelCount];
  KelCmnMutex traceLock_;
  bool expandHeld_ = false;  // guarded by traceLock_
  Char text_[kMaxTextLength + 1];
  Char line_[kLineCapacity];

  mutable port::Mutex liveLock_;
  std::vector<const KelCmnObject*> liveObjects_ OCTDB_GUARDED_BY(liveLock_);
};

// The process-wide trace. createTrace creates it unless it exists and
// raises KelCmnException when it cannot be allocated; destroyTrace deletes
// it. Neither may run while another thread traces.
void createTrace();
void destroyTrace();
KelCmnTrace* getTrace();

// Whether the process-wide trace exists and takes lines of level for group:
// lets a caller skip building arguments (a trace id, a copied text) for a
// line nobody reads.
bool toolkitTraceEnabled(uint32_t level, uint32_t group);

// trace() on the process-wide trace; nothing happens without one.
template <typename... A>
void toolkitTrace(uint32_t level, uint32_t group, const Char* traceId,
                  const Char* format, const A&... args) {
  if (KelCmnTrace* t = getTrace())
    t->trace(level, group, traceId, format, args...);
}

}  // namespace octdb

#endif  // OCTDB_TOOLKIT_KEL_CMN_TRACE_H_
