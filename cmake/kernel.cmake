# Kernel images: `sorvik`, and `sorvik-test` (the same kernel with the
# in-kernel test framework and every in-kernel test case), both at the top
# of the ARM build directory.
#
# Headers: machine-independent code includes <machine/...>, which the
# include path resolves to arch/arm/include/machine/ here and to
# tests/host/machine/ in the host test build.  Everything else is included
# relative to the source tree with quotes ("sys/...", "lib/libkern/..."),
# the tree being on the quote path only, so kernel headers never shadow or
# are shadowed by a C library's <sys/...>.

set(KERNEL_GEN_DIR ${CMAKE_BINARY_DIR}/kernel-gen)
set(KERNEL_LDSCRIPT ${CMAKE_SOURCE_DIR}/arch/arm/kernel.ld)

function(kernel_compile_setup target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${SORVIK_KERNEL_CXX_FLAGS}>
    $<$<COMPILE_LANGUAGE:C>:${SORVIK_KERNEL_C_FLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:${SORVIK_KERNEL_ASM_FLAGS} ${SORVIK_KERNEL_INCLUDE_FLAGS}>
    -iquote${CMAKE_SOURCE_DIR} -iquote${KERNEL_GEN_DIR})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/arch/arm/include)
endfunction()

# Structure offsets for assembly (assym.h), generated from the C++ types.
add_library(kernel_genassym OBJECT arch/arm/genassym.cpp)
kernel_compile_setup(kernel_genassym)
add_custom_command(OUTPUT ${KERNEL_GEN_DIR}/assym.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KERNEL_GEN_DIR}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/arch/arm/genassym.py
          --nm ${CMAKE_NM} -o ${KERNEL_GEN_DIR}/assym.h $<TARGET_OBJECTS:kernel_genassym>
  DEPENDS kernel_genassym $<TARGET_OBJECTS:kernel_genassym> ${CMAKE_SOURCE_DIR}/arch/arm/genassym.py
  COMMENT "Generating assym.h"
  VERBATIM)
add_custom_target(kernel_assym DEPENDS ${KERNEL_GEN_DIR}/assym.h)

set(KERNEL_SOURCES
  arch/arm/start.S
  arch/arm/cpu_reset.S
  arch/arm/cpufunc_asm_sa1.S
  arch/arm/arm_machdep.cpp
  arch/cats/cats_machdep.cpp
  arch/cats/early_cons.cpp
  kern/init_main.cpp
  kern/early_printf.cpp
  kern/subr_prf.cpp
  kern/subr_prf_cabi.cpp
  kern/subr_prf_seam.cpp
  kern/cxxabi.cpp
  lib/libkern/string.cpp
  lib/libkern/string_cabi.cpp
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
  arch/arm/sched_standin.cpp
  lib/libkern/rb.cpp
  lib/libkern/ptree.cpp
  lib/libkern/cdbr.cpp
  lib/libkern/hash.cpp
  lib/libkern/subr_hash.cpp
  lib/libkern/mtprng.cpp
  lib/libkern/format.cpp
  lib/libkern/strutil.cpp
  lib/libkern/inet.cpp
  lib/libkern/inet_cabi.cpp
  lib/libkern/kern_assert.cpp
  lib/libkern/proc_compare.cpp
  kern/subr_pool.cpp
  arch/arm/uvm_km_standin.cpp
  kern/subr_vmem.cpp
  kern/subr_extent.cpp
  arch/arm/pmap.cpp
  arch/arm/pmap_page.cpp
  arch/arm/pmap_enter.cpp
  arch/arm/pmap_boot.cpp
  arch/arm/pmap_dump.cpp
  arch/arm/pmap_standin.cpp
  arch/cats/cats_devmap.cpp
  kern/subr_blist.cpp
  kern/subr_kcpuset.cpp
  kern/subr_percpu.cpp
  uvm/uvm_page.cpp
  arch/arm/uvm_standin.cpp
  uvm/uvm_pglist.cpp
  kern/subr_kmem.cpp
  kern/kern_malloc.cpp)

# In-kernel test cases.  The machine-independent ones also run on the host
# from the same sources (tests/host/tests.cmake); each suite is one CTest
# group (tests/ktest/tests.cmake).
set(KERNEL_TEST_SOURCES
  lib/libkern/tests/string_test.cpp
  kern/tests/early_printf_test.cpp
  kern/tests/subr_prf_test.cpp
  arch/cats/tests/cats_machdep_test.cpp
  kern/tests/sched_4qel_test.cpp
  kern/tests/kern_locks_test.cpp
  kern/tests/subr_pcq_test.cpp
  lib/libkern/tests/rb_test.cpp
  lib/libkern/tests/ptree_test.cpp
  lib/libkern/tests/cdbr_test.cpp
  lib/libkern/tests/hash_test.cpp
  lib/libkern/tests/mtprng_test.cpp
  lib/libkern/tests/format_test.cpp
  lib/libkern/tests/strutil_test.cpp
  lib/libkern/tests/inet_test.cpp
  kern/tests/subr_pool_test.cpp
  kern/tests/subr_vmem_test.cpp
  kern/tests/subr_extent_test.cpp
  kern/tests/subr_blist_test.cpp
  kern/tests/subr_kcpuset_test.cpp
  kern/tests/subr_percpu_test.cpp
  uvm/tests/uvm_page_test.cpp
  kern/tests/subr_kmem_test.cpp)

set_source_files_properties(lib/libkern/string.cpp PROPERTIES
  COMPILE_OPTIONS "${SORVIK_KERNEL_LIBKERN_FLAGS}")

add_library(kernel_common OBJECT ${KERNEL_SOURCES})
kernel_compile_setup(kernel_common)
add_dependencies(kernel_common kernel_assym)

function(kernel_image name)
  add_executable(${name} $<TARGET_OBJECTS:kernel_common> ${ARGN})
  kernel_compile_setup(${name})
  target_link_options(${name} PRIVATE ${SORVIK_KERNEL_LINK_FLAGS}
    -T ${KERNEL_LDSCRIPT} -Wl,--defsym,KERNEL_BASE=${SORVIK_KERNEL_BASE}
    -Wl,-Map,${CMAKE_BINARY_DIR}/${name}.map)
  target_link_libraries(${name} PRIVATE ${SORVIK_KERNEL_LIBS})
  set_target_properties(${name} PROPERTIES
    LINK_DEPENDS ${KERNEL_LDSCRIPT}
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  sorvik_armv4_check(${name})
endfunction()

kernel_image(sorvik kern/ktest_none.cpp)
kernel_image(sorvik-test kern/ktest.cpp ${KERNEL_TEST_SOURCES})
