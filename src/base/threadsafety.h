// Clang's thread-safety attributes. With them the compiler checks the lock
// rules written at the fields (-Wthread-safety): a field marked GUARDED_BY a
// lock compiles only where that lock is held, and a function marked REQUIRES
// only where its caller holds it. Other compilers see nothing.
#ifndef SHOAL_THREADSAFETY_H
#define SHOAL_THREADSAFETY_H

#if defined(__clang__)
#define SHOAL_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define SHOAL_THREAD_ATTRIBUTE(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(x) SHOAL_THREAD_ATTRIBUTE(capability(x))
// A type whose objects hold a lock for their lifetime.
#define SCOPED_CAPABILITY SHOAL_THREAD_ATTRIBUTE(scoped_lockable)
// A field read and written only with the lock held.
#define GUARDED_BY(x) SHOAL_THREAD_ATTRIBUTE(guarded_by(x))
// A function called only with the lock held.
#define REQUIRES(...) SHOAL_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// A function called only without the lock held (it takes it itself).
#define EXCLUDES(...) SHOAL_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// A function that takes or gives back the lock.
#define ACQUIRE(...) SHOAL_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) SHOAL_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
// A function whose access the analysis cannot follow; each use says why.
#define NO_THREAD_SAFETY_ANALYSIS SHOAL_THREAD_ATTRIBUTE(no_thread_safety_analysis)

#endif
