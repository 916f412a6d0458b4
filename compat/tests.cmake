# Registered beside the code; included from tests/host/tests.cmake.
# Host tests of the older-release calls (CTest prefix kernel.compat).
# ---- vfs: old file status, statistics, directory reads and handles
kernel_host_program(compat_vfs_host_tests kernel.compat.vfs "${HOST_KERNEL_SOURCES}"
  compat/tests/vfs_compat_host_test.cpp compat/tests/vfs_compat_stat_support.cpp
  compat/common/vfs_compat_quota.cpp ufs/ufs/ufs_quota.cpp ${HOST_SUPPORT_SOURCES})
# ---- if: old interface requests, lists and data through the interface
# layer, on interfaces and a protocol of the tests' own.
kernel_host_program(compat_if_host_tests kernel.compat.if "${HOST_KERNEL_SOURCES}"
  compat/tests/if_compat_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_compile_definitions(compat_if_host_tests PRIVATE PYTHON3="${Python3_EXECUTABLE}"
  ROUTE_DECODE="${CMAKE_SOURCE_DIR}/tools/route_decode.py")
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
# The System V control calls of releases 1.4 and 5.0 with the old IPC
# information node, and the old pseudo-terminal, random-source and
# clock-control requests.
kernel_host_program(compat_ipc_host_tests kernel.compat "${HOST_KERNEL_SOURCES}"
  compat/tests/sysv_ipc_compat_host_test.cpp vfs/tests/wired_km_host.cpp
  ${IPC_HOST_SUPPORT})
kernel_host_program(compat_dev_host_tests kernel.compat "${HOST_KERNEL_SOURCES}"
  compat/tests/dev_compat_host_test.cpp
  ${IPC_HOST_SUPPORT})
# ---- The old signal calls over hand-made processes (the real signal
# bodies, pending sets and dispatch, as kern_sig_host_tests has them).
kernel_host_program(compat_sig_host_tests kernel.compat.sig "${HOST_SIG_KERNEL_SOURCES}"
  compat/tests/kern_sig_compat_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# ---- time: the old time records and the calls that take them, with the
# current bodies they hand over to wrapped at link time.
kernel_host_program(compat_time_host_tests kernel.compat "${HOST_KERNEL_SOURCES}"
  compat/tests/kern_time_compat_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(compat_time_host_tests PRIVATE
  -Wl,--wrap=do_sys_wait -Wl,--wrap=selcommon -Wl,--wrap=aio_suspend1 -Wl,--wrap=lwp_park -Wl,--wrap=lwp_unpark)
# ---- sorvik32: the old-convention formats (a.out headers, layouts and
# sizes, the argument stacks, which ELF images they take) over the ELF
# loader's fixtures.
set(SORVIK32_EXEC_HOST_OWN compat/sorvik32/sorvik32_exec.cpp compat/sorvik32/core_sorvik32.cpp
  compat/sorvik32/tests/sorvik32_exec_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
list(TRANSFORM SORVIK32_EXEC_HOST_OWN PREPEND ${CMAKE_SOURCE_DIR}/)
kernel_host_executable(sorvik32_exec_host_tests "${HOST_KERNEL_SOURCES}" ${SORVIK32_EXEC_HOST_OWN})
set_source_files_properties(${CMAKE_SOURCE_DIR}/compat/sorvik32/tests/sorvik32_exec_host_test.cpp
  TARGET_DIRECTORY sorvik32_exec_host_tests PROPERTIES COMPILE_DEFINITIONS ELF_FIXTURES_DIR="${ELF_FIXTURES_DIR}")
target_link_libraries(sorvik32_exec_host_tests PRIVATE GTest::gtest_main)
gtest_discover_tests(sorvik32_exec_host_tests TEST_PREFIX sorvik32.exec. DISCOVERY_MODE PRE_TEST
  PROPERTIES FIXTURES_REQUIRED elf_images)
