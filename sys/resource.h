// Resource limits, priorities and usage as user programs see them: the
// 16-byte limit record, the 88-byte usage record and their selectors.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/timespec.h>

typedef uint64_t rlim_t;

// Limits compare unsigned; this largest signed value reads as "no limit".
#define RLIM_INFINITY ((rlim_t)0x7fffffffffffffffULL)
#define RLIM_SAVED_MAX RLIM_INFINITY
#define RLIM_SAVED_CUR RLIM_INFINITY

#define RLIMIT_CPU 0      // seconds of processor time
#define RLIMIT_FSIZE 1    // largest file
#define RLIMIT_DATA 2     // data segment
#define RLIMIT_STACK 3    // stack
#define RLIMIT_CORE 4     // core file
#define RLIMIT_RSS 5      // resident set
#define RLIMIT_MEMLOCK 6  // locked memory
#define RLIMIT_NPROC 7    // processes
#define RLIMIT_NOFILE 8   // open descriptors
#define RLIMIT_SBSIZE 9   // socket-buffer bytes
#define RLIMIT_AS 10      // address space
#define RLIMIT_VMEM RLIMIT_AS
#define RLIMIT_NTHR 11    // threads
#define RLIM_NLIMITS 12

struct rlimit {
    rlim_t rlim_cur;  // soft limit
    rlim_t rlim_max;  // hard limit
};
static_assert(sizeof(struct rlimit) == 16);

// getpriority/setpriority selectors and the nice range.
#define PRIO_PROCESS 0
#define PRIO_PGRP 1
#define PRIO_USER 2
#define PRIO_MIN (-20)
#define PRIO_MAX 20

// getrusage selectors.
#define RUSAGE_SELF 0
#define RUSAGE_CHILDREN (-1)

struct rusage {
    struct timeval ru_utime;
    struct timeval ru_stime;
    int32_t ru_maxrss;
    int32_t ru_ixrss;  // first of the counters ruadd sums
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
    int32_t ru_nivcsw;  // last of them
};
static_assert(sizeof(struct rusage) == 88);
static_assert(offsetof(struct rusage, ru_stime) == 16);
static_assert(offsetof(struct rusage, ru_maxrss) == 32);
static_assert(offsetof(struct rusage, ru_nivcsw) == 84);
