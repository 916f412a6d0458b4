# Host tests of machine-independent kernel code: the kernel's own sources,
# compiled for x86-64 against the stand-in machine of tests/host/machine/,
# with their tests under GoogleTest.
#
# Include paths mirror the kernel build: <machine/...> resolves here to
# tests/host/machine/, and the source tree is on the quote path only, so
# the kernel's "sys/..." headers and the host's <sys/...> never meet.
# char is unsigned, as on ARM.  The kernel's string routines keep their
# names inside namespace libkern, beside the host C library's.
include(GoogleTest)

set(HOST_KERNEL_SOURCES
  lib/libkern/string.cpp
  kern/early_printf.cpp
  kern/subr_prf.cpp
  kern/subr_prf_seam.cpp
  kern/ktest.cpp
  kern/kern_mutex.cpp
  kern/kern_turnstile.cpp
  kern/kern_condvar.cpp
  kern/kern_rwlock.cpp
  kern/kern_sleepq.cpp
  kern/kern_synch.cpp
  kern/kern_runq.cpp
  kern/sched_4qel.cpp
  kern/kern_lock.cpp
  kern/subr_once.cpp
  kern/subr_pcq.cpp
  kern/subr_callback.cpp
  lib/libkern/rb.cpp
  lib/libkern/ptree.cpp
  lib/libkern/cdbr.cpp
  lib/libkern/hash.cpp
  lib/libkern/subr_hash.cpp
  lib/libkern/mtprng.cpp
  lib/libkern/format.cpp
  lib/libkern/strutil.cpp
  lib/libkern/inet.cpp
  lib/libkern/kern_assert.cpp
  lib/libkern/proc_compare.cpp
  kern/subr_pool.cpp
  kern/subr_vmem.cpp
  uvm/uvm_page.cpp
  arch/arm/pmap.cpp
  arch/arm/pmap_page.cpp
  arch/arm/pmap_enter.cpp
  arch/arm/pmap_boot.cpp
  arch/arm/pmap_dump.cpp
  arch/cats/cats_devmap.cpp
  kern/subr_extent.cpp
  kern/subr_blist.cpp
  kern/subr_kcpuset.cpp
  kern/subr_percpu.cpp
  kern/subr_kmem.cpp
  kern/kern_malloc.cpp
  uvm/uvm_pglist.cpp)

set(HOST_KERNEL_TESTS
  lib/libkern/tests/string_test.cpp
  kern/tests/early_printf_test.cpp
  kern/tests/subr_prf_test.cpp
  kern/tests/subr_prf_host_test.cpp
  kern/tests/ktest_test.cpp
  kern/tests/kern_synch_test.cpp
  kern/tests/sched_4qel_test.cpp
  kern/tests/kern_locks_test.cpp
  kern/tests/kern_locks_host_test.cpp
  kern/tests/kern_locks_contention_test.cpp
  kern/tests/kern_sched_host_test.cpp
  kern/tests/subr_pcq_test.cpp
  kern/tests/subr_pool_test.cpp
  kern/tests/subr_pool_host_test.cpp
  lib/libkern/tests/rb_test.cpp
  lib/libkern/tests/rb_host_test.cpp
  lib/libkern/tests/host_support.cpp
  lib/libkern/tests/ptree_test.cpp
  lib/libkern/tests/cdbr_test.cpp
  lib/libkern/tests/cdbr_host_test.cpp
  lib/libkern/tests/hash_test.cpp
  lib/libkern/tests/mtprng_test.cpp
  lib/libkern/tests/format_test.cpp
  lib/libkern/tests/strutil_test.cpp
  lib/libkern/tests/inet_test.cpp
  lib/libkern/tests/libkern_host_test.cpp
  kern/tests/subr_vmem_test.cpp
  kern/tests/subr_vmem_host_test.cpp
  uvm/tests/uvm_page_test.cpp
  uvm/tests/uvm_page_host_test.cpp
  tests/host/host_cpufunc.cpp
  tests/host/host_pmap_env.cpp
  arch/arm/tests/pmap_host_test.cpp
  kern/tests/subr_extent_test.cpp
  kern/tests/subr_extent_host_test.cpp
  kern/tests/subr_blist_test.cpp
  kern/tests/subr_blist_host_test.cpp
  kern/tests/subr_kcpuset_test.cpp
  kern/tests/subr_kcpuset_host_test.cpp
  kern/tests/subr_percpu_test.cpp
  kern/tests/subr_kmem_test.cpp
  kern/tests/subr_kmem_host_test.cpp)

list(TRANSFORM HOST_KERNEL_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
list(TRANSFORM HOST_KERNEL_TESTS PREPEND ${CMAKE_SOURCE_DIR}/)

add_executable(kernel_host_tests
  ${HOST_KERNEL_SOURCES} ${HOST_KERNEL_TESTS}
  ${CMAKE_CURRENT_LIST_DIR}/host_machine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_threads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_uvm_km.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_machine_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_uvm.cpp)
target_include_directories(kernel_host_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(kernel_host_tests PRIVATE
  -iquote${CMAKE_SOURCE_DIR} -funsigned-char -fno-strict-aliasing
  -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=
  -O1 -g -Wall -Wextra -Wno-unused-parameter)
# As in the kernel: the routines must stay loops, not calls to the host's
# memcpy and memset, or these tests would test the host library.
set_source_files_properties(${CMAKE_SOURCE_DIR}/lib/libkern/string.cpp PROPERTIES
  COMPILE_OPTIONS -fno-tree-loop-distribute-patterns)
target_link_libraries(kernel_host_tests PRIVATE GTest::gtest GTest::gtest_main)
sorvik_sanitize(kernel_host_tests)
gtest_discover_tests(kernel_host_tests TEST_PREFIX kernel. DISCOVERY_MODE PRE_TEST)
