# Registered beside the code; included from cmake/kernel-sources.cmake.
# The system calls of earlier releases and their record layouts, with the
# hooks other subsystems call for old requests (compat/common).
# Old file status, statistics, directory reads and file handles.
list(APPEND KERNEL_MI_SOURCES compat/common/vfs_compat.cpp compat/common/vfs_compat_getdents.cpp)
# The old quota call uses the UFS quota record (board only, as UFS is).
list(APPEND KERNEL_MD_SOURCES compat/common/vfs_compat_quota.cpp)
# Emulation roots, interpreter variants, flag tables, the offset report.
list(APPEND KERNEL_MI_SOURCES compat/common/compat_util.cpp)
# Old interface requests, interface lists and data, and call 97 (net).
list(APPEND KERNEL_MI_SOURCES compat/common/if_compat.cpp)
# The release-1.4 interface messages of the routing socket (net).
list(APPEND KERNEL_MI_SOURCES compat/common/rtsock_14.cpp)
# The old-code translation on the interface request path, profiled by
# tools/bench-kernel.sh (net).
list(APPEND KERNEL_BENCH_SOURCES compat/tests/if_compat_bench.cpp)
# The emulation root and interpreter lookups on the board (test image).
list(APPEND KERNEL_TARGET_TEST_SOURCES compat/tests/compat_util_board_test.cpp)
# The time, timer, wait and event calls in the 32-bit time layouts.
list(APPEND KERNEL_MI_SOURCES compat/common/kern_time_compat.cpp)
# The System V control calls of releases 1.4 and 5.0, the old IPC
# information node, and the old pseudo-terminal, random-source and
# clock-control requests.
list(APPEND KERNEL_MI_SOURCES compat/common/sysv_ipc_compat.cpp)
list(APPEND KERNEL_MI_SOURCES compat/common/tty_compat.cpp)
list(APPEND KERNEL_MI_SOURCES compat/common/rnd_compat.cpp)
list(APPEND KERNEL_MI_SOURCES compat/common/clockctl_compat.cpp)
# The old signal calls and the converters of the old signal sets and actions.
list(APPEND KERNEL_MI_SOURCES compat/common/kern_sig_compat.cpp)
# The old status and directory calls' bench case (test image).
list(APPEND KERNEL_TARGET_TEST_SOURCES compat/tests/vfs_compat_bench.cpp)
# The module "compat": the old numbers in the native table, the native
# trampoline and old-frame hook, kern.oboottime; its board cases.  Board
# only: it installs the machine layer's trampoline, frame builder and old
# returns, and the quota call (host programs get its description from
# tests/host/host_kobj.cpp).
list(APPEND KERNEL_MD_SOURCES compat/common/compat_mod.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES compat/tests/compat_mod_board_test.cpp compat/tests/compat_programs.S)
