# Registered beside the code; included from tests/host/tests.cmake.
# Host tests of the older-release calls (CTest prefix kernel.compat).
# ---- vfs: old file status, statistics, directory reads and handles
kernel_host_program(compat_vfs_host_tests kernel.compat.vfs "${HOST_KERNEL_SOURCES}"
  compat/tests/vfs_compat_host_test.cpp compat/tests/vfs_compat_stat_support.cpp
  compat/common/vfs_compat_quota.cpp ufs/ufs/ufs_quota.cpp ${HOST_SUPPORT_SOURCES})
# util: emulation roots, interpreter variants, flag tables and the offset
# report, alone over the lookup and log doubles of their test file.
add_executable(compat_util_host_tests
  ${CMAKE_SOURCE_DIR}/compat/common/compat_util.cpp
  ${CMAKE_SOURCE_DIR}/lib/libkern/string.cpp
  ${CMAKE_SOURCE_DIR}/compat/tests/compat_util_host_test.cpp)
target_include_directories(compat_util_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/host)
target_compile_options(compat_util_host_tests PRIVATE
  -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -fno-strict-aliasing
  -O1 -g -Wall -Wextra -Wno-unused-parameter)
target_link_libraries(compat_util_host_tests PRIVATE GTest::gtest GTest::gtest_main)
sorvik_sanitize(compat_util_host_tests)
gtest_discover_tests(compat_util_host_tests TEST_PREFIX kernel.compat. DISCOVERY_MODE PRE_TEST)
