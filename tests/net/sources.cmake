# Registered beside the code; included from cmake/kernel-sources.cmake.
# -- a real Ethernet interface for the host's peers (tests/net/link_check.py):
# tests/user/link_frames.c and tests/user/bpf_capture.c on it
list(APPEND KERNEL_TARGET_TEST_SOURCES tests/net/link_board_test.cpp)
list(APPEND KERNEL_BENCH_SOURCES tests/net/link_bench.cpp)
