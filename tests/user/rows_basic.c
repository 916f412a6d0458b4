// The resource and mapping calls' argument checks, as rows: the harness's
// own first table, on calls both systems answer alike.

#include "rows.h"

#ifdef ROWS_NATIVE
#include <sys/mman.h>
#include <sys/resource.h>
#endif

static long r_getrlimit_unknown(void) {
    struct rlimit rl;
    return getrlimit(99, &rl);
}

static long r_setrlimit_cur_over_max(void) {
    struct rlimit rl = {100, 50};
    return setrlimit(RLIMIT_NOFILE, &rl);
}

static long r_getpriority_unknown_which(void) { return getpriority(99, 0); }

static long r_setpriority_unknown_which(void) { return setpriority(99, 0, 0); }

#ifndef ROWS_NATIVE
static long r_munmap_unaligned(void) { return munmap((void*)0x10001, 4096); }
#endif

static const struct row rows[] = {
    ROW("getrlimit of an unknown resource", r_getrlimit_unknown, -1, EINVAL),
    ROW("setrlimit with the soft limit above the hard", r_setrlimit_cur_over_max, -1, EINVAL),
    ROW("getpriority with an unknown kind", r_getpriority_unknown_which, -1, EINVAL),
    ROW("setpriority with an unknown kind", r_setpriority_unknown_which, -1, EINVAL),
    // Board only: the address is rounded down to its page, not refused.
    ROW_BOARD("munmap of an unaligned address", r_munmap_unaligned, 0, 0),
};

ROWS_MAIN(rows)
