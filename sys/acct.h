// Process accounting (kern/kern_acct.cpp): the record every exiting
// process appends to the accounting file, the comp_t time format, the
// acct call and the hooks start-up and exit call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/syscallarg.h"

struct lwp;

// 16-bit time: a 13-bit mantissa (bits 0-12) and a base-8 exponent
// (bits 13-15), in units of 1/64 second.
typedef uint16_t comp_t;

inline constexpr uint32_t AHZ = 64;          // comp_t units per second
inline constexpr uint32_t ACCT_MANTMAX = 8191;

// (seconds, microseconds) as comp_t.  Only the last right shift rounds
// (by the highest bit it discards); an exponent above 7 is truncated, not
// checked.
constexpr comp_t encode_comp_t(uint64_t sec, uint64_t usec) {
    uint64_t t = sec * AHZ + usec / (1000000 / AHZ);
    if (t <= ACCT_MANTMAX)
        return static_cast<comp_t>(t);
    unsigned exp = 0;
    bool round = false;
    while (t > ACCT_MANTMAX) {
        round = (t & 0x4) != 0;
        t >>= 3;
        exp++;
    }
    if (round)
        t++;
    if (t > ACCT_MANTMAX) {   // the carry made 8192 = 1024 << 3
        t = 1024;
        exp++;
    }
    return static_cast<comp_t>((exp << 13) + t);
}

// One record, 64 bytes, appended as one unit (little-endian, as the
// board).  Fields are fixed-width; the pads are always zero.
struct acct_record {
    char comm[16];        // p_comm, not NUL-terminated at 16 characters
    comp_t utime;         // user time
    comp_t stime;         // system time
    comp_t etime;         // elapsed since start
    uint16_t pad0;
    int64_t btime;        // start time, seconds
    uint32_t uid;         // real user id
    uint32_t gid;         // real group id
    uint16_t mem;         // average memory use
    comp_t io;            // block operations, as if seconds
    uint32_t pad1;
    uint64_t tty;         // controlling terminal, all ones without one
    uint8_t flag;         // low byte of p_acflag
    uint8_t pad2[7];
};
static_assert(sizeof(acct_record) == 64);
static_assert(offsetof(acct_record, comm) == 0);
static_assert(offsetof(acct_record, utime) == 16);
static_assert(offsetof(acct_record, stime) == 18);
static_assert(offsetof(acct_record, etime) == 20);
static_assert(offsetof(acct_record, btime) == 24);
static_assert(offsetof(acct_record, uid) == 32);
static_assert(offsetof(acct_record, gid) == 36);
static_assert(offsetof(acct_record, mem) == 40);
static_assert(offsetof(acct_record, io) == 42);
static_assert(offsetof(acct_record, tty) == 48);
static_assert(offsetof(acct_record, flag) == 56);

inline constexpr uint64_t ACCT_NOTTY = ~uint64_t{0};

// acct_state
enum {
    ACCT_STOP = 0,
    ACCT_ACTIVE = 1,
    ACCT_SUSPENDED = 2,
};

// Tunables: suspend at or below acctsuspend percent of the file system's
// blocks available, resume above acctresume percent, check every
// acctchkfreq seconds.
extern int acctsuspend;
extern int acctresume;
extern int acctchkfreq;

#undef SYS_acct
#define SYS_acct 51

struct sys_acct_args {
    syscallarg(const char*) path;
};

extern "C" {
// Start-up: accounting off, no file, no credential.
void acct_init(void);

// From exit, for every exiting process: appends its record when
// accounting is active; 0 or the write's error.  May sleep.
int acct_process(struct lwp* l);

// acct(path): switch accounting to path, or off when path is NULL.
[[nodiscard]] int sys_acct(struct lwp* l, const struct sys_acct_args* uap, register_t* retval);
}
