// Lock annotations for clang's thread-safety analysis (-Wthread-safety),
// which the host build's clang pass runs over the kernel sources
// (tests/host/thread_safety.cmake).  Under GCC, and so in the ARM build,
// every macro is empty.
//
// A lock type is a CAPABILITY; enter and exit ACQUIRE and RELEASE it; a
// guard is a SCOPED_CAPABILITY; a field names its lock with GUARDED_BY.
// A function that takes a lock its caller releases, or releases one its
// caller took, says so (ACQUIRE/RELEASE on its declaration); one that must
// be called with a lock held REQUIRES it.  Where the analysis cannot follow
// a pattern (a lock chosen at run time, taken on a condition),
// NO_THREAD_SAFETY_ANALYSIS excludes that one function, with a comment
// saying why.
#pragma once

#if defined(__clang__)
#define LOCK_ANNOTATION(x) __attribute__((x))
#else
#define LOCK_ANNOTATION(x)
#endif

#define CAPABILITY(name) LOCK_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY LOCK_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) LOCK_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) LOCK_ANNOTATION(pt_guarded_by(x))
#define ACQUIRE(...) LOCK_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) LOCK_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) LOCK_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) LOCK_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) LOCK_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) LOCK_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) LOCK_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define REQUIRES(...) LOCK_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) LOCK_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) LOCK_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) LOCK_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS LOCK_ANNOTATION(no_thread_safety_analysis)
