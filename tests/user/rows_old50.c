// Rows of the old numbers of release 5.0 and 6.0: 32-bit seconds in every time value, spec, interval and usage record, the 3.0 status layout, the 5.0 System V IPC records, and the old parks.
// Each row calls an old number beside its current call on the same object
// and compares the decoded old fields with the current record narrowed as
// the old layout narrows it (old_rows.h).  No host has these layouts:
// every row is board only, its function under #ifndef ROWS_NATIVE.
// Each part keeps its functions and its rows in its own sections.

#include "rows.h"

#ifndef ROWS_NATIVE
#include "old_rows.h"

// ---- machine (the old signal returns)

// 103 on a zeroed context: read whole (80 bytes), and refused, for its
// status word names no user mode.
static long r_sigreturn13_zero(void) {
    static uint32_t context[20];
    memset(context, 0, sizeof context);
    return compat_13_sigreturn(context);
}

// ---- fs

// ---- time

// ---- sig

// ---- ipc

// ---- net

// ---- dev

#endif  // ROWS_NATIVE

static const struct row rows[] = {
    // ---- machine
    ROW_BOARD("103 on a zeroed context: EINVAL", r_sigreturn13_zero, -1, EINVAL),

    // ---- fs

    // ---- time

    // ---- sig

    // ---- ipc

    // ---- net

    // ---- dev

};

ROWS_MAIN(rows)
