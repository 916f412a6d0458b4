# The segment writer's bench case in the test kernel (tools/bench-kernel.sh),
# once the kernel images hold the file system.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../sources.cmake LFS_RIG_IN_KERNEL
     REGEX "^[ \t]*list\\(APPEND KERNEL_MD_SOURCES \\$\\{LFS_SOURCES\\}\\)")
if(LFS_RIG_IN_KERNEL)
  list(APPEND KERNEL_TARGET_TEST_SOURCES fs/lfs/tests/lfs_bench_board_test.cpp)
endif()
