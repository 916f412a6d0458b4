// Host stand-in: the time records are the host C library's own, which
// the host test sources see as well; the field names and the 16-byte size
// are the kernel's, the fraction is wider.
#pragma once

#include <signal.h>  // first: the renames below must not reach it
#include <sys/time.h>
#include <time.h>

static_assert(sizeof(struct timespec) == 16 && sizeof(struct timeval) == 16, "time records are 16 bytes");

// The kernel's clock ids and flags (sys/time.h) differ from the host's.
#undef CLOCK_REALTIME
#undef CLOCK_MONOTONIC
#undef TIMER_ABSTIME

// The host library's <time.h> brings its own NTP record and bits (in GNU
// mode); the kernel's (sys/timex.h) take their place under the kernel's
// names.
#define timex kernel_timex
#undef MOD_OFFSET
#undef MOD_FREQUENCY
#undef MOD_MAXERROR
#undef MOD_ESTERROR
#undef MOD_STATUS
#undef MOD_TIMECONST
#undef MOD_CLKB
#undef MOD_CLKA
#undef MOD_TAI
#undef MOD_MICRO
#undef MOD_NANO
#undef STA_PLL
#undef STA_PPSFREQ
#undef STA_PPSTIME
#undef STA_FLL
#undef STA_INS
#undef STA_DEL
#undef STA_UNSYNC
#undef STA_FREQHOLD
#undef STA_PPSSIGNAL
#undef STA_PPSJITTER
#undef STA_PPSWANDER
#undef STA_PPSERROR
#undef STA_CLOCKERR
#undef STA_NANO
#undef STA_MODE
#undef STA_CLK
#undef STA_RONLY

// The kernel's signal value and event records (kern/kern_sig_standin.h,
// sys/timevar.h) are not the host library's (whose <signal.h> the kernel's
// sources never meet).  The interval and POSIX timer records are the host
// library's, with the kernel's field names.
#define sigval kernel_sigval
// The kernel's psignal posts a signal; the host library's prints one.
#define psignal kernel_psignal
#define sigevent kernel_sigevent
// The kernel's internal timer_settime and timer_gettime are not the host
// library's POSIX calls.
#define timer_settime kernel_timer_settime
#define timer_gettime kernel_timer_gettime
