# The cluster-mapping bench on the board (tools/bench-kernel.sh).
list(APPEND KERNEL_TARGET_TEST_SOURCES fs/msdosfs/tests/msdosfs_fat_bench_board_test.cpp)
