// The shared 32-bit records against the kernel's: conversions one record
// at a time, and the copies that move one record with one copyin or
// copyout.  Times going out: a timeval keeps all 64 bits of its seconds,
// a timespec its low word sign-extended (what a program of this convention
// reads back from the clocks); the release-5.0 forms keep the low word.
// Nothing reports EOVERFLOW: what does not fit is truncated.  Records going
// out are built whole in kernel memory, zeroed first.
#pragma once

#include <stdint.h>

#include <machine/timespec.h>

#include "compat/sorvik32/sorvik32_types.h"

struct rusage;
struct rlimit;
struct iovec;
struct sigevent;

// User to kernel.
void sorvik32_timeval_in(const struct sorvik32_timeval* s, struct timeval* tv);
void sorvik32_timespec_in(const struct sorvik32_timespec* s, struct timespec* ts);
void sorvik32_itimerval_in(const struct sorvik32_itimerval* s, struct itimerval* it);
void sorvik32_itimerspec_in(const struct sorvik32_itimerspec* s, struct itimerspec* it);
void sorvik32_rlimit_in(const struct sorvik32_rlimit* s, struct rlimit* rl);
void sorvik32_iovec_in(const struct sorvik32_iovec* s, struct iovec* iov);
void sorvik32_sigevent_in(const struct sorvik32_sigevent* s, struct sigevent* ev);
// Where a call wants the kernel's time form of a timeval: microseconds
// times 1000, seconds whole.
void sorvik32_timeval_to_timespec(const struct sorvik32_timeval* s, struct timespec* ts);
void sorvik32_timeval50_to_timespec(const struct timeval50* s, struct timespec* ts);

// Kernel to user.
void sorvik32_timeval_out(const struct timeval* tv, struct sorvik32_timeval* s);
void sorvik32_timespec_out(const struct timespec* ts, struct sorvik32_timespec* s);
// The file-status and NTP records' times: the seconds whole.
void sorvik32_timespec_out_whole(const struct timespec* ts, struct sorvik32_timespec* s);
void sorvik32_itimerval_out(const struct itimerval* it, struct sorvik32_itimerval* s);
void sorvik32_itimerspec_out(const struct itimerspec* it, struct sorvik32_itimerspec* s);
void sorvik32_rusage_out(const struct rusage* ru, struct sorvik32_rusage* s);
void sorvik32_rusage50_out(const struct rusage* ru, struct rusage50* s);
void sorvik32_rlimit_out(const struct rlimit* rl, struct sorvik32_rlimit* s);

// One record between user address u and the kernel's form: 0 or the
// copy's error (EFAULT), nothing converted or written after a fault.
[[nodiscard]] int sorvik32_copyin_timeval(sorvik32_uptr_t u, struct timeval* tv);
[[nodiscard]] int sorvik32_copyin_timespec(sorvik32_uptr_t u, struct timespec* ts);
[[nodiscard]] int sorvik32_copyin_timeval50(sorvik32_uptr_t u, struct timeval* tv);
[[nodiscard]] int sorvik32_copyin_timespec50(sorvik32_uptr_t u, struct timespec* ts);
[[nodiscard]] int sorvik32_copyin_itimerval(sorvik32_uptr_t u, struct itimerval* it);
[[nodiscard]] int sorvik32_copyin_itimerspec(sorvik32_uptr_t u, struct itimerspec* it);
[[nodiscard]] int sorvik32_copyin_itimerval50(sorvik32_uptr_t u, struct itimerval* it);
[[nodiscard]] int sorvik32_copyin_itimerspec50(sorvik32_uptr_t u, struct itimerspec* it);
[[nodiscard]] int sorvik32_copyin_rlimit(sorvik32_uptr_t u, struct rlimit* rl);
[[nodiscard]] int sorvik32_copyin_sigevent(sorvik32_uptr_t u, struct sigevent* ev);
[[nodiscard]] int sorvik32_copyout_timeval(const struct timeval* tv, sorvik32_uptr_t u);
[[nodiscard]] int sorvik32_copyout_timespec(const struct timespec* ts, sorvik32_uptr_t u);
[[nodiscard]] int sorvik32_copyout_timeval50(const struct timeval* tv, sorvik32_uptr_t u);
[[nodiscard]] int sorvik32_copyout_timespec50(const struct timespec* ts, sorvik32_uptr_t u);
[[nodiscard]] int sorvik32_copyout_itimerval(const struct itimerval* it, sorvik32_uptr_t u);
[[nodiscard]] int sorvik32_copyout_itimerspec(const struct itimerspec* it, sorvik32_uptr_t u);
[[nodiscard]] int sorvik32_copyout_itimerval50(const struct itimerval* it, sorvik32_uptr_t u);
[[nodiscard]] int sorvik32_copyout_itimerspec50(const struct itimerspec* it, sorvik32_uptr_t u);
[[nodiscard]] int sorvik32_copyout_rusage(const struct rusage* ru, sorvik32_uptr_t u);
[[nodiscard]] int sorvik32_copyout_rusage50(const struct rusage* ru, sorvik32_uptr_t u);
[[nodiscard]] int sorvik32_copyout_rlimit(const struct rlimit* rl, sorvik32_uptr_t u);
// count vector entries at u into iov (count at most what iov holds),
// eight entries (64 bytes) per copy.
[[nodiscard]] int sorvik32_copyin_iovec(sorvik32_uptr_t u, struct iovec* iov, unsigned count);

// A 64-bit result into the two result words, low word first.
inline void sorvik32_retval64(register_t* retval, int64_t v) {
    retval[0] = (register_t)(uint32_t)v;
    retval[1] = (register_t)(uint32_t)((uint64_t)v >> 32);
}
