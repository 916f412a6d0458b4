// The swapctl system call: commands, area flags and the statistics
// records user space reads (laid out for the 32-bit ARM ABI).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/syscallarg.h"

// Commands.
#define SWAP_ON 1          // enable an area (path; misc: priority)
#define SWAP_OFF 2         // disable an area (path)
#define SWAP_NSWAP 3       // the number of areas
#define SWAP_STATS13 4     // statistics, oldest record
#define SWAP_CTL 5         // change an area's priority (misc)
#define SWAP_STATS50 6     // statistics, record with a 32-bit device
#define SWAP_DUMPDEV 7     // set the crash-dump device (path of a block device)
#define SWAP_GETDUMPDEV 8  // get the crash-dump device (64-bit dev_t)
#define SWAP_DUMPOFF 9     // no crash-dump device
#define SWAP_STATS 10      // statistics, current record

// se_flags (the area's sd_flags).
#define SWF_INUSE 0x00000001
#define SWF_ENABLE 0x00000002
#define SWF_BUSY 0x00000004  // the regular-file I/O starter is running
#define SWF_FAKE 0x00000008  // being enabled: no slot lookup sees it

// The path buffer, NUL included.
#define SWAP_PATH_MAX 1025

// SWAP_STATS: 1056 bytes.
struct swapent {
    uint64_t se_dev;
    int32_t se_flags;
    int32_t se_nblks;     // 512-byte blocks
    int32_t se_inuse;     // blocks in use
    int32_t se_priority;
    char se_path[1032];
};
static_assert(sizeof(struct swapent) == 1056, "swapent record");
static_assert(offsetof(struct swapent, se_flags) == 8 && offsetof(struct swapent, se_path) == 24, "swapent record");

// SWAP_STATS50: 1048 bytes.
struct swapent50 {
    uint32_t se_dev;
    int32_t se_flags;
    int32_t se_nblks;
    int32_t se_inuse;
    int32_t se_priority;
    char se_path[1028];
};
static_assert(sizeof(struct swapent50) == 1048, "swapent50 record");
static_assert(offsetof(struct swapent50, se_path) == 20, "swapent50 record");

// SWAP_STATS13: 20 bytes.
struct swapent13 {
    uint32_t se_dev;
    int32_t se_flags;
    int32_t se_nblks;
    int32_t se_inuse;
    int32_t se_priority;
};
static_assert(sizeof(struct swapent13) == 20, "swapent13 record");

struct lwp;

struct sys_swapctl_args {
    syscallarg(int) cmd;
    syscallarg(void*) arg;
    syscallarg(int) misc;
};

extern "C" {
[[nodiscard]] int sys_swapctl(struct lwp* l, const struct sys_swapctl_args* uap, register_t* retval);
}
