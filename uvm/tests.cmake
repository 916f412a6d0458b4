# Registered beside the code; included from tests/host/tests.cmake.

# The page daemon, the replacement policy and the device pager over the
# kernel's sources and the host machine, whose weak doubles of them yield
# here (kernel_host_tests keeps the doubles).
kernel_host_program(uvm_pdaemon_host_tests uvm_pdaemon "${HOST_KERNEL_SOURCES}"
  uvm/uvm_pdaemon.cpp uvm/uvm_pdpolicy_clock.cpp uvm/uvm_device.cpp
  uvm/tests/uvm_pdaemon_host_test.cpp uvm/tests/uvm_device_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)

# Kernel-memory sizing, cross-space copies and the core-dump walk, over
# doubles of the map
# operations (a program of their own, so the real maps never meet the
# doubles).
add_executable(uvm_glue_host_tests
  ${CMAKE_SOURCE_DIR}/uvm/uvm_io.cpp
  ${CMAKE_SOURCE_DIR}/uvm/uvm_km_size.cpp
  ${CMAKE_SOURCE_DIR}/uvm/uvm_coredump.cpp
  ${CMAKE_SOURCE_DIR}/uvm/tests/uvm_io_host_test.cpp
  ${CMAKE_SOURCE_DIR}/uvm/tests/uvm_coredump_host_test.cpp)
target_include_directories(uvm_glue_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/host)
target_compile_options(uvm_glue_host_tests PRIVATE
  -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -fno-strict-aliasing -O1 -g -Wall -Wextra -Wno-unused-parameter)
target_link_libraries(uvm_glue_host_tests PRIVATE GTest::gtest GTest::gtest_main)
sorvik_sanitize(uvm_glue_host_tests)
gtest_discover_tests(uvm_glue_host_tests TEST_PREFIX uvm_glue. DISCOVERY_MODE PRE_TEST)

# Kernel memory over doubles of the maps, arenas, pages and kernel pmap.
add_executable(uvm_km_host_tests
  ${CMAKE_SOURCE_DIR}/uvm/uvm_km.cpp
  ${CMAKE_SOURCE_DIR}/uvm/uvm_km_size.cpp
  ${CMAKE_SOURCE_DIR}/uvm/tests/uvm_km_host_test.cpp)
target_include_directories(uvm_km_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/host)
target_compile_options(uvm_km_host_tests PRIVATE
  -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -fno-strict-aliasing -O1 -g -Wall -Wextra -Wno-unused-parameter)
target_link_libraries(uvm_km_host_tests PRIVATE GTest::gtest GTest::gtest_main)
sorvik_sanitize(uvm_km_host_tests)
gtest_discover_tests(uvm_km_host_tests TEST_PREFIX uvm_km. DISCOVERY_MODE PRE_TEST)
# swap: areas over a test file system's files, slots, fullness, statistics
# and swap off (the host machine's swap doubles yield to the real code).
kernel_host_program(uvm_swap_host_tests uvm_swap "${HOST_KERNEL_SOURCES}"
  uvm/uvm_swap.cpp uvm/tests/swap_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
