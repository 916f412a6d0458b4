# The 1 MiB transfer bench of ext2 on the board (tools/bench-kernel.sh).
list(APPEND KERNEL_TARGET_TEST_SOURCES fs/ext2fs/tests/ext2fs_bench_board_test.cpp)
