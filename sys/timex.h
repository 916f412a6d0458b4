// The kernel side of the NTP clock model: the records of ntp_adjtime and
// ntp_gettime, their status and mode bits, and the discipline's entry
// points.  Everything here runs under timecounter_lock.
#pragma once

#include <stdint.h>

#include <stddef.h>

#include <machine/types.h>

#include "sys/time.h"

struct lwp;
struct sysctlnode;

// Status bits.
#define STA_PLL 0x0001
#define STA_PPSFREQ 0x0002
#define STA_PPSTIME 0x0004
#define STA_FLL 0x0008
#define STA_INS 0x0010
#define STA_DEL 0x0020
#define STA_UNSYNC 0x0040
#define STA_FREQHOLD 0x0080
#define STA_PPSSIGNAL 0x0100
#define STA_PPSJITTER 0x0200
#define STA_PPSWANDER 0x0400
#define STA_PPSERROR 0x0800
#define STA_CLOCKERR 0x1000
#define STA_NANO 0x2000
#define STA_MODE 0x4000
#define STA_CLK 0x8000
#define STA_RONLY 0xff00  // kept by a status write

// Mode bits of struct timex.
#define MOD_OFFSET 0x0001
#define MOD_FREQUENCY 0x0002
#define MOD_MAXERROR 0x0004
#define MOD_ESTERROR 0x0008
#define MOD_STATUS 0x0010
#define MOD_TIMECONST 0x0020
#define MOD_TAI 0x0080
#define MOD_MICRO 0x1000
#define MOD_NANO 0x2000
#define MOD_CLKB 0x4000
#define MOD_CLKA 0x8000

// Clock states.
#define TIME_OK 0
#define TIME_INS 1
#define TIME_DEL 2
#define TIME_OOP 3
#define TIME_WAIT 4
#define TIME_ERROR 5

#define MAXPHASE 500000000L  // ns
#define MAXFREQ 500000L      // ns/s
#define SHIFT_PLL 4
#define SHIFT_FLL 2
#define MAXTC 10
#define MINSEC 256
#define MAXSEC 2048
#define NTP_TOLERANCE (500000 * 65)  // PPM << 16, the division done first

// The ntp_adjtime record, 68 bytes of 32-bit words.
struct timex {
    uint32_t modes;
    int32_t offset;  // ns with STA_NANO, else us
    int32_t freq;    // PPM << 16
    int32_t maxerror;
    int32_t esterror;
    int32_t status;
    int32_t constant;
    int32_t precision;
    int32_t tolerance;
    int32_t ppsfreq;  // this one and the rest: not changed by the kernel
    int32_t jitter;
    int32_t shift;
    int32_t stabil;
    int32_t jitcnt;
    int32_t calcnt;
    int32_t errcnt;
    int32_t stbcnt;
};
static_assert(sizeof(struct timex) == 68, "timex is 68 bytes");

// The ntp_gettime record, 32 bytes.
struct ntptimeval {
    struct timespec time;
    int32_t maxerror;
    int32_t esterror;
    int32_t tai;
    int32_t time_state;
};
static_assert(sizeof(struct ntptimeval) == 32, "ntptimeval is 32 bytes");

extern "C" {
extern int time_state;
extern int time_status;
extern long time_tai;
extern long time_monitor;
extern long time_constant;
extern long time_maxerror;
extern long time_esterror;
extern int64_t time_offset;  // l_fp, ns
extern int64_t time_freq;    // l_fp, ns/s
extern time_t time_reftime;
extern int64_t time_adj;
extern int64_t time_adjtime;  // us of adjtime slew left

void ntp_init(void);
// Once per second from the windup: *newsec may move by a leap second;
// *adjustment receives this second's frequency adjustment (ns/s << 32).
void ntp_update_second(int64_t* adjustment, time_t* newsec);
void hardupdate(long offset);
// The back ends of ntp_adjtime and ntp_gettime; they take the lock.
void ntp_adjtime1(struct timex* ntv);
void ntp_gettime(struct ntptimeval* ntv);
int ntp_timestatus(void);
// The kern.ntptime handler: a fresh ntp_gettime record, read-only.
int sysctl_kern_ntptime(const int* name, u_int namelen, void* oldp, size_t* oldlenp, const void* newp, size_t newlen,
                        const int* oname, struct lwp* l, const struct sysctlnode* rnode);
}
