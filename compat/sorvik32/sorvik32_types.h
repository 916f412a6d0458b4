// Records that sorvik32 programs (the older ARM convention: 64-bit fields
// aligned to 4, records not padded to 8) exchange with the kernel, and the
// argument slots their calls arrive in.  Every user record is fixed-width,
// with its size and offsets asserted, so that the host tests see the bytes
// the board does.  A user pointer inside a record is a uint32_t.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/syscallarg.h"
#include "sys/time50.h"

// A 64-bit value aligned to 4, as the older convention lays it out.
typedef int64_t sorvik32_int64_t __attribute__((aligned(4)));
typedef uint64_t sorvik32_uint64_t __attribute__((aligned(4)));
static_assert(alignof(sorvik32_int64_t) == 4 && sizeof(sorvik32_int64_t) == 8);
static_assert(alignof(sorvik32_uint64_t) == 4 && sizeof(sorvik32_uint64_t) == 8);

// A user address of a sorvik32 program.
typedef uint32_t sorvik32_uptr_t;

// ---- Argument slots.  One register-wide slot per 32-bit word, as the
// dispatcher gathers them; a 64-bit argument is two slots, low word first.
#define sorvik32arg(x) \
    union {            \
        register_t pad; \
        x datum;       \
    }
struct sorvik32arg64 {
    sorvik32arg(uint32_t) lo;
    sorvik32arg(uint32_t) hi;
};
#define SCARG32(p, k) ((p)->k.datum)
inline int64_t sorvik32_arg64(const struct sorvik32arg64& a) {
    return (int64_t)(((uint64_t)a.hi.datum << 32) | a.lo.datum);
}
#define SCARG32_64(p, k) sorvik32_arg64((p)->k)
// A user address slot as the kernel's pointer type.
template <typename T>
inline T sorvik32_ptr(sorvik32_uptr_t a) {
    return reinterpret_cast<T>(static_cast<uintptr_t>(a));
}

// One slot of a 32-bit record into the same field of a native record
// (struct sys_X_args): pointers become pointers, integers keep their
// value (signed slots sign-extend, unsigned ones zero-extend).
template <typename T>
struct sorvik32_is_ptr {
    static constexpr bool value = false;
};
template <typename T>
struct sorvik32_is_ptr<T*> {
    static constexpr bool value = true;
};
template <typename N, typename S>
inline void sorvik32_put(N& n, const S& s) {
    using T = decltype(n.datum);
    if constexpr (sorvik32_is_ptr<T>::value)
        n.datum = sorvik32_ptr<T>((sorvik32_uptr_t)s.datum);
    else
        n.datum = (T)s.datum;
}
template <typename N>
inline void sorvik32_put(N& n, const struct sorvik32arg64& s) {
    using T = decltype(n.datum);
    n.datum = (T)sorvik32_arg64(s);
}

// ---- Shared user records.
struct sorvik32_timeval {
    sorvik32_int64_t tv_sec;
    int32_t tv_usec;
};
static_assert(sizeof(struct sorvik32_timeval) == 12);
static_assert(offsetof(struct sorvik32_timeval, tv_usec) == 8);

struct sorvik32_timespec {
    sorvik32_int64_t tv_sec;
    int32_t tv_nsec;
};
static_assert(sizeof(struct sorvik32_timespec) == 12);
static_assert(offsetof(struct sorvik32_timespec, tv_nsec) == 8);

struct sorvik32_itimerval {
    struct sorvik32_timeval it_interval;
    struct sorvik32_timeval it_value;
};
static_assert(sizeof(struct sorvik32_itimerval) == 24);
static_assert(offsetof(struct sorvik32_itimerval, it_value) == 12);

struct sorvik32_itimerspec {
    struct sorvik32_timespec it_interval;
    struct sorvik32_timespec it_value;
};
static_assert(sizeof(struct sorvik32_itimerspec) == 24);
static_assert(offsetof(struct sorvik32_itimerspec, it_value) == 12);

// The release-5.0 forms (32-bit seconds) are sys/time50.h's: the same
// bytes in both conventions.

// The fourteen counters after the two times, in the native order.
#define SORVIK32_RUSAGE_COUNTERS 14
struct sorvik32_rusage {
    struct sorvik32_timeval ru_utime;
    struct sorvik32_timeval ru_stime;
    int32_t ru_maxrss;
    int32_t ru_ixrss;
    int32_t ru_idrss;
    int32_t ru_isrss;
    int32_t ru_minflt;
    int32_t ru_majflt;
    int32_t ru_nswap;
    int32_t ru_inblock;
    int32_t ru_oublock;
    int32_t ru_msgsnd;
    int32_t ru_msgrcv;
    int32_t ru_nsignals;
    int32_t ru_nvcsw;
    int32_t ru_nivcsw;
};
static_assert(sizeof(struct sorvik32_rusage) == 80);
static_assert(offsetof(struct sorvik32_rusage, ru_stime) == 12);
static_assert(offsetof(struct sorvik32_rusage, ru_maxrss) == 24);
static_assert(offsetof(struct sorvik32_rusage, ru_nivcsw) == 76);

struct sorvik32_rlimit {
    sorvik32_uint64_t rlim_cur;
    sorvik32_uint64_t rlim_max;
};
static_assert(sizeof(struct sorvik32_rlimit) == 16);
static_assert(offsetof(struct sorvik32_rlimit, rlim_max) == 8);

struct sorvik32_iovec {
    sorvik32_uptr_t iov_base;
    uint32_t iov_len;
};
static_assert(sizeof(struct sorvik32_iovec) == 8);
static_assert(offsetof(struct sorvik32_iovec, iov_len) == 4);

struct sorvik32_sigevent {
    int32_t sigev_notify;
    int32_t sigev_signo;
    int32_t sigev_value;             // the value word (an int or a user address)
    sorvik32_uptr_t sigev_function;  // the notification function
    sorvik32_uptr_t sigev_attributes;  // its thread attributes
};
static_assert(sizeof(struct sorvik32_sigevent) == 20);
static_assert(offsetof(struct sorvik32_sigevent, sigev_signo) == 4);
static_assert(offsetof(struct sorvik32_sigevent, sigev_value) == 8);
static_assert(offsetof(struct sorvik32_sigevent, sigev_function) == 12);
static_assert(offsetof(struct sorvik32_sigevent, sigev_attributes) == 16);
