# Registered beside the code; included from fs/sources.cmake.

# The process file system.  Host programs build PROCFS_SOURCES into
# programs of their own (fs/procfs/tests.cmake).
# The access rule and pathconf table kernfs, fdesc and ptyfs share.
set(PROCFS_COMMON_SOURCES fs/procfs/procfs_common.cpp)
list(APPEND PROCFS_SOURCES
  ${PROCFS_COMMON_SOURCES}
  fs/procfs/procfs_subr.cpp
  fs/procfs/procfs_vfsops.cpp
  fs/procfs/procfs_vnops.cpp
  fs/procfs/procfs_attr.cpp
  fs/procfs/procfs_readdir.cpp
  fs/procfs/procfs_ctl.cpp
  fs/procfs/procfs_status.cpp
  fs/procfs/procfs_map.cpp
  fs/procfs/procfs_mem.cpp
  fs/procfs/procfs_regs.cpp
  fs/procfs/procfs_note.cpp
  fs/procfs/procfs_fd.cpp
  fs/procfs/procfs_linux.cpp)
list(APPEND KERNEL_MD_SOURCES ${PROCFS_SOURCES})
# The bench (tools/bench-kernel.sh): a process's status file beside a
# 512-byte tmpfs file.
list(APPEND KERNEL_BENCH_SOURCES fs/procfs/tests/procfs_bench.cpp)
# Board cases (the ktest suite "procfs", run with strict caches from
# tests/ktest/tests.cmake).
list(APPEND KERNEL_TARGET_TEST_SOURCES fs/procfs/tests/procfs_board_test.cpp)
# Board cases of the per-process files (the ktest suite "procfs_proc").
list(APPEND KERNEL_TARGET_TEST_SOURCES fs/procfs/tests/procfs_proc_board_test.cpp)
