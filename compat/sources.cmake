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
# sorvik32: the System V IPC and POSIX semaphore calls, select, poll and
# kevent, exec and spawn, the system-control overlay and the older call
# forms of 32-bit programs of the older ARM convention.
list(APPEND KERNEL_MI_SOURCES compat/sorvik32/sorvik32_ipc.cpp)
list(APPEND KERNEL_MI_SOURCES compat/sorvik32/sorvik32_select.cpp)
list(APPEND KERNEL_MI_SOURCES compat/sorvik32/sorvik32_sysctl.cpp)
list(APPEND KERNEL_MI_SOURCES compat/sorvik32/sorvik32_execve.cpp)
list(APPEND KERNEL_MI_SOURCES compat/sorvik32/sorvik32_old.cpp)
list(APPEND KERNEL_MI_SOURCES compat/sorvik32/sorvik32_old_sig.cpp)
# sorvik32: the socket calls with their message and control-data
# conversion, and ioctl's command translation (s32net).
list(APPEND KERNEL_MI_SOURCES compat/sorvik32/sorvik32_socket.cpp)
list(APPEND KERNEL_MI_SOURCES compat/sorvik32/sorvik32_ioctl.cpp)
# sorvik32: vectored I/O, the file and file-system status calls and the
# mount argument records of old-convention programs.
list(APPEND KERNEL_MI_SOURCES compat/sorvik32/sorvik32_vio.cpp)
list(APPEND KERNEL_MI_SOURCES compat/sorvik32/sorvik32_fs.cpp)
list(APPEND KERNEL_MI_SOURCES compat/sorvik32/sorvik32_mount.cpp)
# The old status and directory calls' bench case (test image).
list(APPEND KERNEL_TARGET_TEST_SOURCES compat/tests/vfs_compat_bench.cpp)
# The sorvik32 environment (programs of the older ARM convention): the
# emulation record and module, the indirect calls, the machine hooks, the
# shared 32-bit records; the call table itself is generated
# (cmake/syscalls.cmake, from compat/sorvik32/syscalls32.master).
list(APPEND KERNEL_MI_SOURCES compat/sorvik32/sorvik32_mod.cpp)
list(APPEND KERNEL_MI_SOURCES compat/sorvik32/sorvik32_syscall.cpp)
list(APPEND KERNEL_MI_SOURCES compat/sorvik32/sorvik32_machdep.cpp)
list(APPEND KERNEL_MI_SOURCES compat/sorvik32/sorvik32_conv.cpp)
# sorvik32: signal actions, alternate stacks, signal waits and user
# contexts; thread creation and parking; clocks, timers and NTP; limits,
# usage and waits.
list(APPEND KERNEL_MI_SOURCES compat/sorvik32/sorvik32_sig.cpp)
list(APPEND KERNEL_MI_SOURCES compat/sorvik32/sorvik32_lwp.cpp)
list(APPEND KERNEL_MI_SOURCES compat/sorvik32/sorvik32_time.cpp)
list(APPEND KERNEL_MI_SOURCES compat/sorvik32/sorvik32_resource.cpp)
# The environment's two executable formats (old a.out, ELF without the
# embedded-ABI mark), their argument stacks and the a.out core file.
list(APPEND KERNEL_MI_SOURCES compat/sorvik32/sorvik32_exec.cpp)
list(APPEND KERNEL_MI_SOURCES compat/sorvik32/core_sorvik32.cpp)
# The old-convention programs on the board: a.out kinds, the ELF mark, the
# interpreter variants, the a.out core (test image; their images come from
# tests/user32, compat/sorvik32/tests/board.cmake).
list(APPEND KERNEL_TARGET_TEST_SOURCES compat/sorvik32/tests/sorvik32_exec_board_test.cpp)
# The sorvik32 vector, status and mount calls of an old-convention program
# on the board (tests/user32/fs32.c).
list(APPEND KERNEL_TARGET_TEST_SOURCES compat/sorvik32/tests/sorvik32_fs_board_test.cpp)
list(APPEND KERNEL_MI_SOURCES compat/sorvik32/sorvik32_misc.cpp)
# The sorvik32 table behind the real SWI entry (board).
list(APPEND KERNEL_TARGET_TEST_SOURCES compat/sorvik32/tests/sorvik32_board_test.cpp)
# The signal, context, thread, time, limit and wait calls of an
# old-convention program on the board (test image; the program is
# tests/user32/sigtime32.c, compat/sorvik32/tests/board_sig.cmake).
list(APPEND KERNEL_TARGET_TEST_SOURCES compat/sorvik32/tests/sorvik32_sig_board_test.cpp)
# The sorvik32 socket and ioctl calls through their table entries (board).
list(APPEND KERNEL_TARGET_TEST_SOURCES compat/sorvik32/tests/sorvik32_net_board_test.cpp)
# getpid, __fstat50 and __kevent50 of an old-convention program beside the
# native build, for tools/bench-kernel.sh (board).
list(APPEND KERNEL_TARGET_TEST_SOURCES compat/sorvik32/tests/sorvik32_bench_board_test.cpp)
# An old-convention program traced through the indirect calls, and the
# module kept in while such a program runs (board).
list(APPEND KERNEL_TARGET_TEST_SOURCES compat/sorvik32/tests/sorvik32_trace_board_test.cpp)
# The module "compat": the old numbers in the native table, the native
# trampoline and old-frame hook, kern.oboottime; its board cases.  Board
# only: it installs the machine layer's trampoline, frame builder and old
# returns, and the quota call (host programs get its description from
# tests/host/host_kobj.cpp).
list(APPEND KERNEL_MD_SOURCES compat/common/compat_mod.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES compat/tests/compat_mod_board_test.cpp compat/tests/compat_programs.S)
