# The kernel's sources, listed once for both builds of kernel code: the ARM
# kernel images (cmake/kernel.cmake) and the host test build of its
# machine-independent part (tests/host/tests.cmake).  Paths are relative to
# the source tree.

# Machine-independent code (and machine code written against the machine
# interfaces only), built into the kernel and into the host tests.
set(KERNEL_MI_SOURCES
  kern/early_printf.cpp
  kern/subr_prf.cpp
  kern/subr_prf_standin.cpp
  kern/kern_cons.cpp
  kern/subr_log.cpp
  kern/cons_standin.cpp
  arch/cats/fcom.cpp
  arch/cats/fcom_standin.cpp
  lib/libkern/string.cpp
  kern/kern_mutex.cpp
  kern/kern_turnstile.cpp
  kern/kern_condvar.cpp
  kern/kern_rwlock.cpp
  kern/kern_sleepq.cpp
  kern/kern_synch.cpp
  kern/kern_proc_standin.cpp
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
  kern/subr_pool_standin.cpp
  kern/subr_vmem.cpp
  kern/subr_extent.cpp
  arch/arm/pmap.cpp
  arch/arm/pmap_page.cpp
  arch/arm/pmap_enter.cpp
  arch/arm/pmap_boot.cpp
  arch/arm/pmap_dump.cpp
  arch/arm/pmap_vm.cpp
  arch/cats/cats_devmap.cpp
  arch/arm/bootconfig.cpp
  arch/arm/bootconfig_standin.cpp
  arch/arm/cpu.cpp
  arch/arm/cpufunc_standin.cpp
  kern/subr_evcnt_standin.cpp
  kern/subr_blist.cpp
  kern/subr_kcpuset.cpp
  kern/subr_percpu.cpp
  uvm/uvm_page.cpp
  uvm/uvm_pglist.cpp
  uvm/uvm_pdpolicy_standin.cpp
  kern/subr_kmem.cpp
  kern/kern_malloc.cpp
  arch/arm/undefined.cpp
  kern/kern_tc.cpp
  kern/kern_tc_standin.cpp
  kern/kern_ntptime.cpp
  kern/subr_time.cpp
  kern/subr_clock.cpp
  kern/kern_todr.cpp
  kern/kern_pps.cpp)

# Built into the kernel images only: entry and machine-level code, the C
# entry points of routines the host C library also has, and the marked
# stand-ins for services later work provides.
set(KERNEL_MD_SOURCES
  arch/arm/start.S
  arch/arm/cpu_reset.S
  arch/arm/atomic.S
  arch/arm/copy.S
  arch/arm/fusu.S
  arch/arm/ucas_ras_check.cpp
  arch/arm/bcopy_page.S
  arch/arm/blockio.S
  arch/arm/setjmp.S
  arch/arm/in_cksum_arm.S
  arch/arm/cpu_in_cksum.cpp
  arch/arm/cpufunc_asm_sa1.S
  arch/arm/cpufunc.cpp
  arch/arm/arm_machdep.cpp
  arch/cats/cats_machdep.cpp
  arch/arm/arm32_machdep.cpp
  arch/arm/setstack.S
  arch/cats/boot_standin.cpp
  arch/cats/early_cons.cpp
  arch/cats/footbridge_irqhandler.cpp
  arch/cats/footbridge.cpp
  arch/cats/dc21285_clock.cpp
  arch/cats/intr_standin.cpp
  kern/init_main.cpp
  kern/subr_prf_cabi.cpp
  kern/cxxabi.cpp
  lib/libkern/string_cabi.cpp
  arch/arm/sched_standin.cpp
  lib/libkern/inet_cabi.cpp
  arch/arm/uvm_km_standin.cpp
  arch/arm/pmap_md.cpp
  arch/arm/pmap_standin.cpp
  arch/arm/uvm_standin.cpp
  arch/arm/ddb_standin.cpp
  arch/arm/vectors.S
  arch/arm/exception.S
  arch/arm/fault.cpp
  arch/arm/fiq.cpp
  arch/arm/fiq_subr.S
  arch/arm/exception_standin.cpp)

# Test cases written once, run in-kernel (sorvik-test) and on the host.
set(KERNEL_SHARED_TEST_SOURCES
  sys/tests/ilist_test.cpp
  lib/libkern/tests/string_test.cpp
  kern/tests/early_printf_test.cpp
  kern/tests/subr_prf_test.cpp
  kern/tests/cons_test.cpp
  kern/tests/msgbuf_test.cpp
  arch/cats/tests/fcom_test.cpp
  kern/tests/sched_4qel_test.cpp
  kern/tests/kern_locks_test.cpp
  kern/tests/subr_pcq_test.cpp
  kern/tests/init_main_steps_test.cpp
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
  kern/tests/subr_kmem_test.cpp
  arch/cats/tests/intr_masks_test.cpp
  arch/cats/tests/clock_arith_test.cpp
  kern/tests/kern_tc_test.cpp
  kern/tests/kern_ntptime_test.cpp
  kern/tests/subr_time_test.cpp
  kern/tests/subr_clock_test.cpp
  kern/tests/kern_pps_test.cpp)

# Test cases checked on the board only.
set(KERNEL_TARGET_TEST_SOURCES
  arch/arm/tests/exception_test_support.S
  arch/arm/tests/exception_test_env.cpp
  arch/arm/tests/exception_test.cpp
  arch/arm/tests/exception_panic_test.cpp
  arch/arm/tests/exception_user_test.cpp
  arch/arm/tests/undefined_board_test.cpp
  arch/arm/tests/fiq_test.cpp
  arch/cats/tests/cats_machdep_test.cpp
  arch/cats/tests/boot_test.cpp
  arch/arm/tests/cpufunc_test.cpp
  arch/cats/tests/intr_board_test.cpp
  arch/cats/tests/clock_board_test.cpp
  arch/cats/tests/fcom_board_test.cpp
  kern/tests/msgbuf_board_test.cpp
  arch/arm/tests/copy_test.cpp
  arch/arm/tests/atomic_test.cpp
  arch/arm/tests/atomic_lock_cas_restart_test.cpp
  arch/arm/tests/pmap_board_test.cpp
  kern/tests/alloc_panic_test.cpp)

# Benchmarks (suite "bench"), in sorvik-bench only: the production kernel
# with the test framework, measured by tools/bench-kernel.sh.
set(KERNEL_BENCH_SOURCES
  kern/tests/lock_bench.cpp
  arch/cats/tests/intr_bench.cpp
  arch/cats/tests/clock_bench.cpp)
