// Tables of system-call cases ("rows").  A row's function does its own
// set-up and the call, and returns the call's result; the harness reads
// errno after it and checks both against the row.  The same source builds
// for the test kernel and natively for the build host (ROWS_NATIVE, the C
// library), so that a comparison can check that the two systems agree on
// every portable row.  Rows the kernel answers on purpose differently, and
// rows that need privilege, are board only: not built natively (the macro
// drops the function; keep its definition under #ifndef ROWS_NATIVE).
// ROW_BOARD rows run as the ordinary user like the others; ROW_PRIV rows
// run in a second launch of the program with privilege ("priv" as its
// first argument), which runs nothing else.
// Functions must return what is the same on both systems: descriptors and
// sizes normalised, errors as -1 with errno (rows_err()).
#pragma once

#ifdef ROWS_NATIVE
#define _GNU_SOURCE 1
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>
#else
#include "sorvik_user.h"
#endif

struct row {
    const char* name;
    long (*run)(void);
    long expect;       // the result
    int expect_errno;  // when the result is -1, else 0
    int board_only;  // 1: board only, 2: board only and privileged, 3: ROW_ABI, 4: ROW_ABI privileged
};

#define ROW(name, fn, expect, err) {name, fn, expect, err, 0}
#ifdef ROWS_NATIVE
#define ROW_BOARD(name, fn, expect, err) {name, 0, expect, err, 1}
#define ROW_PRIV(name, fn, expect, err) {name, 0, expect, err, 2}
#else
#define ROW_BOARD(name, fn, expect, err) {name, fn, expect, err, 1}
#define ROW_PRIV(name, fn, expect, err) {name, fn, expect, err, 2}
#endif
// A board row whose answer differs on purpose between the board's own
// programs and those of the older ARM convention (no __ARM_EABI__): each
// build expects its own value, and tools/rows-compare.py --abi checks
// that both met theirs instead of comparing them.
#ifdef ROWS_NATIVE
#define ROW_ABI(name, fn, expect_native, expect_older, err) {name, 0, expect_native, err, 3}
#elif defined(__ARM_EABI__)
#define ROW_ABI(name, fn, expect_native, expect_older, err) {name, fn, expect_native, err, 3}
#else
#define ROW_ABI(name, fn, expect_native, expect_older, err) {name, fn, expect_older, err, 3}
#endif

// A row whose call the older convention's table answers otherwise (it has
// no entry for the number, so ENOSYS): ROW_ABI_CMP is compared like ROW on
// the board and natively, ROW_ABI_BOARD is a ROW_BOARD; in the older
// convention's build both expect their own result and error, as "abi" rows.
#if defined(ROWS_NATIVE) || defined(__ARM_EABI__)
#define ROW_ABI_CMP(name, fn, expect, err, expect_older, err_older) {name, fn, expect, err, 0}
#else
#define ROW_ABI_CMP(name, fn, expect, err, expect_older, err_older) {name, fn, expect_older, err_older, 3}
#endif
#if defined(ROWS_NATIVE)
#define ROW_ABI_BOARD(name, fn, expect, err, expect_older, err_older) {name, 0, expect, err, 1}
#elif defined(__ARM_EABI__)
#define ROW_ABI_BOARD(name, fn, expect, err, expect_older, err_older) {name, fn, expect, err, 1}
#else
#define ROW_ABI_BOARD(name, fn, expect, err, expect_older, err_older) {name, fn, expect_older, err_older, 3}
#endif
// ROW_ABI_BOARD for the privileged launch: a ROW_PRIV on the board, an
// "abi" row of the privileged launch in the older convention's build.
#if defined(ROWS_NATIVE)
#define ROW_ABI_PRIV_E(name, fn, expect, err, expect_older, err_older) {name, 0, expect, err, 2}
#elif defined(__ARM_EABI__)
#define ROW_ABI_PRIV_E(name, fn, expect, err, expect_older, err_older) {name, fn, expect, err, 2}
#else
#define ROW_ABI_PRIV_E(name, fn, expect, err, expect_older, err_older) {name, fn, expect_older, err_older, 4}
#endif

// A call that reports its error as its value (posix_fallocate ...), in
// the rows' form: -1 with errno, or 0.
long rows_err(int error);
// The error's name ("0" for none).
const char* rows_errname(int error);
// Runs the rows of this launch (natively: the portable ones; privileged:
// the ROW_PRIV ones) and prints a line for each; the number of rows whose
// outcome is not the row's.
int rows_run(const struct row* rows, int n, int privileged);

#define ROWS_MAIN(table)                                                                           \
    int main(int argc, char** argv) {                                                              \
        const int priv = argc > 1 && argv[1][0] == 'p' && argv[1][1] == 'r' && argv[1][2] == 'i'; \
        return rows_run(table, (int)(sizeof(table) / sizeof(table[0])), priv);                     \
    }
