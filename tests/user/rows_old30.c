// Rows of the old numbers of release 3.0 and before: the 1.3 status layout, the old directory entries, the 28-byte file handles, the old socket call and the 1.6 signal action.
// Each row calls an old number beside its current call on the same object
// and compares the decoded old fields with the current record narrowed as
// the old layout narrows it (old_rows.h).  No host has these layouts:
// every row is board only, its function under #ifndef ROWS_NATIVE.
// Each part keeps its functions and its rows in its own sections.

#include "rows.h"

#ifndef ROWS_NATIVE
#include "old_rows.h"

// ---- machine (the old signal returns)

// 295 on a null context: the copy faults before anything is loaded.
static long r_sigreturn14_null(void) { return compat_16___sigreturn14(NULL); }

// ---- fs

// ---- time

// ---- sig

// ---- ipc

// ---- net

// ---- dev

#endif  // ROWS_NATIVE

static const struct row rows[] = {
    // ---- machine
    ROW_BOARD("295 on a null context: EFAULT", r_sigreturn14_null, -1, EFAULT),

    // ---- fs

    // ---- time

    // ---- sig

    // ---- ipc

    // ---- net

    // ---- dev

};

ROWS_MAIN(rows)
