# Registered beside the code; included from cmake/kernel-sources.cmake.
list(APPEND KERNEL_MI_SOURCES
  fs/tmpfs/tmpfs_mem.cpp
  fs/tmpfs/tmpfs_subr.cpp
  fs/tmpfs/tmpfs_dir.cpp
  fs/tmpfs/tmpfs_vnops.cpp
  fs/tmpfs/tmpfs_rename.cpp
  fs/tmpfs/tmpfs_vfsops.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES
  fs/tmpfs/tests/tmpfs_root_setup.cpp
  fs/tmpfs/tests/tmpfs_board_test.cpp
  fs/tmpfs/tests/tmpfs_lookup_board_test.cpp)
list(APPEND KERNEL_BENCH_SOURCES fs/tmpfs/tests/tmpfs_root_setup.cpp fs/tmpfs/tests/tmpfs_lookup_bench.cpp)
list(APPEND HOST_ONLY_TESTS fs/tmpfs/tests/tmpfs_host_test.cpp)
include(${CMAKE_SOURCE_DIR}/fs/ext2fs/sources.cmake)
include(${CMAKE_SOURCE_DIR}/fs/msdosfs/sources.cmake)
include(${CMAKE_SOURCE_DIR}/fs/cd9660/sources.cmake)
include(${CMAKE_SOURCE_DIR}/fs/adosfs/sources.cmake)
include(${CMAKE_SOURCE_DIR}/fs/lfs/sources.cmake)
include(${CMAKE_SOURCE_DIR}/fs/putter/sources.cmake)
include(${CMAKE_SOURCE_DIR}/fs/layerfs/sources.cmake)
include(${CMAKE_SOURCE_DIR}/fs/union/sources.cmake)
