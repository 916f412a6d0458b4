# ---- dir: the lookup-order bench case in the test kernel.
list(APPEND KERNEL_TARGET_TEST_SOURCES fs/ext2fs/tests/ext2fs_lookup_bench_board_test.cpp)
