// Rows of the old numbers of release 1.3 and 1.4: the one-word signal masks, the 1.4 System V IPC records, and the 1.2 statistics (called through the 2.0 numbers).
// Each row calls an old number beside its current call on the same object
// and compares the decoded old fields with the current record narrowed as
// the old layout narrows it (old_rows.h).  No host has these layouts:
// every row is board only, its function under #ifndef ROWS_NATIVE.
// Each part keeps its functions and its rows in its own sections.

#include "rows.h"

#ifndef ROWS_NATIVE
#include "old_rows.h"

// ---- machine (the old signal returns)

// 103 on a null context: the copy faults before anything is loaded.
static long r_sigreturn13_null(void) { return compat_13_sigreturn(NULL); }

// ---- fs

// ---- time

// ---- sig

// ---- ipc

// ---- net

// ---- dev

#endif  // ROWS_NATIVE

static const struct row rows[] = {
    // ---- machine
    ROW_BOARD("103 on a null context: EFAULT", r_sigreturn13_null, -1, EFAULT),

    // ---- fs

    // ---- time

    // ---- sig

    // ---- ipc

    // ---- net

    // ---- dev

};

ROWS_MAIN(rows)
