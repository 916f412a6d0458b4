// The points of start-up at which in-kernel tests run, in start-up order.
// A test declares its point with KTEST_AT; KTEST means the early point.
// Start-up calls ktest_point() at each of them (sys/ktest_ktap.h).
#pragma once

enum ktest_point {
    // Right after the early console is up, before any kernel service.
    KTEST_POINT_EARLY = 0,
    KTEST_NPOINTS
};
