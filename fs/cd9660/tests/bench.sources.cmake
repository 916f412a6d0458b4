# ---- bench: the cold 4 MiB read from cd0 in the test kernel.
list(APPEND KERNEL_TARGET_TEST_SOURCES fs/cd9660/tests/cd9660_bench_board_test.cpp)
