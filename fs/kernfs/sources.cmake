# Registered beside the code; included from fs/sources.cmake.

# kernfs: the kernel information file system, in the kernel images; host
# programs build KERNFS_SOURCES into programs of their own.
list(APPEND KERNFS_SOURCES
  fs/kernfs/kernfs_subr.cpp
  fs/kernfs/kernfs_vnops.cpp
  fs/kernfs/kernfs_vfsops.cpp)
list(APPEND KERNEL_MD_SOURCES ${KERNFS_SOURCES})
# Board cases (the ktest suite "kernfs", kernfs and fdesc with a user
# program, run with strict caches from tests/ktest/tests.cmake).
list(APPEND KERNEL_TARGET_TEST_SOURCES fs/kernfs/tests/kernfs_board_test.cpp)
