# Registered beside the code; included from fs/sources.cmake.

# adosfs: the read-only Amiga file system.  It reads through the buffer
# cache, so like ext2 it is built into the kernel images only; host tests
# build ADOSFS_SOURCES into programs of their own.
list(APPEND ADOSFS_SOURCES
  fs/adosfs/adosfs_subr.cpp
  fs/adosfs/adosfs_vfsops.cpp
  fs/adosfs/adosfs_vnops.cpp)
list(APPEND KERNEL_MD_SOURCES ${ADOSFS_SOURCES})
# Its board case, in the test kernel (booted by fs/adosfs/ktests.cmake).
list(APPEND KERNEL_TARGET_TEST_SOURCES fs/adosfs/tests/adosfs_board_test.cpp)
