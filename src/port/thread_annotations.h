// Annotations for clang's thread-safety analysis (-Wthread-safety): which
// lock guards which field, which functions need a lock held or take it.
// Other compilers see nothing. The lock that carries them is port::Mutex
// (port/mutex.h).

#ifndef OCTDB_PORT_THREAD_ANNOTATIONS_H_
#define OCTDB_PORT_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define OCTDB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OCTDB_THREAD_ANNOTATION(x)
#endif

// A type that is a lock, and a scope object that holds one.
#define OCTDB_CAPABILITY(name) OCTDB_THREAD_ANNOTATION(capability(name))
#define OCTDB_SCOPED_CAPABILITY OCTDB_THREAD_ANNOTATION(scoped_lockable)

// A field read and written only with the lock held (written only with it
// held exclusively, for a shared lock); for a pointer, what it points to.
#define OCTDB_GUARDED_BY(lock) OCTDB_THREAD_ANNOTATION(guarded_by(lock))
#define OCTDB_PT_GUARDED_BY(lock) OCTDB_THREAD_ANNOTATION(pt_guarded_by(lock))

// A function called with the lock held, or with it not held.
#define OCTDB_REQUIRES(...) OCTDB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define OCTDB_REQUIRES_SHARED(...) OCTDB_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define OCTDB_EXCLUDES(...) OCTDB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// A function that takes or lets go of the lock.
#define OCTDB_ACQUIRE(...) OCTDB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define OCTDB_ACQUIRE_SHARED(...) OCTDB_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define OCTDB_RELEASE(...) OCTDB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define OCTDB_RELEASE_SHARED(...) OCTDB_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define OCTDB_RELEASE_GENERIC(...) OCTDB_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define OCTDB_TRY_ACQUIRE(...) OCTDB_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define OCTDB_TRY_ACQUIRE_SHARED(...) \
  OCTDB_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// A function that returns the given lock (an accessor of a private one).
#define OCTDB_RETURN_CAPABILITY(lock) OCTDB_THREAD_ANNOTATION(lock_returned(lock))

// A function the analysis cannot follow; its comment says why it is safe.
#define OCTDB_NO_THREAD_SAFETY_ANALYSIS OCTDB_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // OCTDB_PORT_THREAD_ANNOTATIONS_H_
