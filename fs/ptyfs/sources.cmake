# Registered beside the code; included from fs/sources.cmake.

# The pseudo-terminal file system: in the kernel images; host programs
# build PTYFS_SOURCES into programs of their own.
list(APPEND PTYFS_SOURCES
  fs/ptyfs/ptyfs_subr.cpp
  fs/ptyfs/ptyfs_vnops.cpp
  fs/ptyfs/ptyfs_vfsops.cpp)
list(APPEND KERNEL_MD_SOURCES ${PTYFS_SOURCES})
# Board cases (the ktest suite "ptyfs", run with strict caches from
# tests/ktest/tests.cmake).
list(APPEND KERNEL_TARGET_TEST_SOURCES fs/ptyfs/tests/ptyfs_board_test.cpp)
