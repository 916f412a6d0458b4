# Registered beside the code; included from tests/host/tests.cmake.

# The machine side of signals, contexts, register transfers and core files
# alone, over the doubles in its test file (no other kernel source: the
# signal code's entry points are recorded there; the old signal sets'
# converters are the real ones).
add_executable(sig_machdep_host_tests
  ${CMAKE_SOURCE_DIR}/arch/arm/sig_machdep.cpp
  ${CMAKE_SOURCE_DIR}/arch/arm/process_machdep.cpp
  ${CMAKE_SOURCE_DIR}/arch/arm/core_machdep.cpp
  ${CMAKE_SOURCE_DIR}/compat/common/kern_sig_compat.cpp
  ${CMAKE_SOURCE_DIR}/arch/arm/tests/sig_machdep_host_test.cpp)
target_include_directories(sig_machdep_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/host)
target_compile_options(sig_machdep_host_tests PRIVATE
  -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -fno-strict-aliasing
  -O1 -g -Wall -Wextra -Wno-unused-parameter)
target_link_libraries(sig_machdep_host_tests PRIVATE GTest::gtest GTest::gtest_main)
sorvik_sanitize(sig_machdep_host_tests)
gtest_discover_tests(sig_machdep_host_tests TEST_PREFIX sig_machdep. DISCOVERY_MODE PRE_TEST)
# ---- The CMD/Silicon Image, HighPoint, Acard, SiS and 82C105 chip drivers
# over the same fakes and task-file doubles as pciide_host_tests.
kernel_host_program(pciide_chips_host_tests pciide_chips "${PCIIDE_HOST_KERNEL_SOURCES}"
  ${KERNEL_PCIIDE_SOURCES} arch/cats/pciide_machdep.cpp
  dev/pci/tests/pciide_host_doubles.cpp
  dev/pci/tests/pciide_chips_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# ---- ddbmd: the debugger's machine layer.  Memory access and the entry over
# fake page tables (the two lookups wrapped) and recorded cache operations;
# the register fetch, branch targets and stack walk over fake memory.
kernel_host_program(ddb_md_host_tests kernel.ddb "${HOST_KERNEL_SOURCES}"
  arch/arm/db_interface.cpp arch/arm/db_entry.cpp
  arch/arm/tests/db_interface_host_test.cpp arch/arm/tests/db_entry_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_link_options(ddb_md_host_tests PRIVATE
  -Wl,--wrap=_Z12pmap_extractP4pmapmPm -Wl,--wrap=_Z16pmap_get_pde_pteP4pmapmPPjS2_ -Wl,--wrap=_Z7db_trapii)
add_dependencies(kernel_host_tests ddb_md_host_tests)
kernel_host_program(ddb_mdtrace_host_tests kernel.ddb "${HOST_KERNEL_SOURCES}"
  arch/arm/db_trace.cpp arch/arm/tests/db_trace_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_link_options(ddb_mdtrace_host_tests PRIVATE -Wl,--wrap=_Z12db_proc_findi)
add_dependencies(kernel_host_tests ddb_mdtrace_host_tests)
