// The points of start-up at which in-kernel tests run, in start-up order.
// A test declares its point with KTEST_AT; KTEST means the early point.
// Start-up calls ktest_point() at each of them (sys/ktest_ktap.h).
#pragma once

enum ktest_point {
    // The machine as the board's start-up left it, before any kernel
    // service: for tests of the boot-time memory layout and of the early
    // page allocators, which the VM system's start-up takes over.
    KTEST_POINT_BOOT = 0,
    // Right after, with the VM system started by the test images' set-up
    // (kern/tests/ktest_vm_setup.cpp), still before `main`'s first step.
    KTEST_POINT_EARLY = 1,
    // After the root mount.  Until start-up mounts a root file system the
    // test images mount a tmpfs root themselves here, right after the
    // early point (fs/tmpfs/tests/tmpfs_root_setup.cpp).
    KTEST_POINT_ROOT = 2,
    KTEST_NPOINTS
};
