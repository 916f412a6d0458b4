// Tests of kernel code, written once and run in two places: as in-kernel
// tests on the board (the test image prints their results in KTAP form on
// the console) and, for machine-independent code, as host tests under
// GoogleTest.  Which of the two a test source compiles into is chosen by
// the include path: <machine/ktest.h> is the kernel's KTAP binding on the
// target and the GoogleTest binding in the host test build.
//
//   KTEST(suite, name) { body }            a test run at the early point
//   KTEST_AT(suite, name, point) { body }  a test run at a given point
//   KTEST_TARGET(suite, name) { body }     checked on the target only: facts
//       of the 32-bit ARM layout (structure sizes, record lengths).  The
//       host compiles the body but does not run it (reported as skipped).
//
// Suite and name are identifiers; the test is reported as "suite.name".
//
// Checks (EXPECT records a failure and goes on, ASSERT records it and
// leaves the test function, so use ASSERT only where the rest would be
// meaningless or unsafe):
//   KT_EXPECT_EQ / NE / LT / LE / GT / GE (a, b)   integers, enums, pointers
//   KT_EXPECT_TRUE (c), KT_EXPECT_FALSE (c)
//   KT_EXPECT_STREQ / STRNE (a, b)                 C strings, NULL allowed
//   KT_EXPECT_MEMEQ (a, b, len)                    byte ranges
// and the same with KT_ASSERT_.  A failure reports the file, the line, the
// expressions and their values.  Comparisons use the operands' own types,
// as GoogleTest's do, so compare like with like (4u against a size_t).
#pragma once

#include "sys/ktest_points.h"

#include <machine/ktest.h>
