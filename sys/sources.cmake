# Registered beside the code; included from cmake/kernel-sources.cmake.

# Test cases written once, run in-kernel (sorvik-test) and on the host.
list(APPEND KERNEL_SHARED_TEST_SOURCES sys/tests/ilist_test.cpp)
# Host-only test sources: oracles from the host library, the thread stand-in,
# and the stand-ins of the machine these tests need.
list(APPEND HOST_ONLY_TESTS sys/tests/ilist_host_test.cpp)
