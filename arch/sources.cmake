# Registered beside the code; included from cmake/kernel-sources.cmake.
list(APPEND KERNEL_MI_SOURCES arch/cats/fcom.cpp)
list(APPEND KERNEL_MI_SOURCES
  arch/arm/pmap.cpp
  arch/arm/pmap_page.cpp
  arch/arm/pmap_enter.cpp
  arch/arm/pmap_boot.cpp
  arch/arm/pmap_dump.cpp
  arch/arm/pmap_vm.cpp
  arch/cats/cats_devmap.cpp
  arch/arm/bootconfig.cpp
  arch/arm/kcore_dump.cpp
  arch/arm/cpu.cpp
  arch/cats/mainbus.cpp
  arch/cats/mainbus_io.cpp
  arch/cats/footbridge_io_space.cpp
  arch/arm/bus_space_generic.cpp
  arch/arm/bus_space_notimpl.cpp
  arch/arm/bus_dma.cpp)
list(APPEND KERNEL_MI_SOURCES arch/arm/undefined.cpp)
list(APPEND KERNEL_MI_SOURCES arch/cats/footbridge_pci.cpp)
list(APPEND KERNEL_MI_SOURCES arch/arm/elf_machdep.cpp)
list(APPEND KERNEL_MI_SOURCES arch/arm/procfs_machdep.cpp)

# Built into the kernel images only: entry and machine-level code, the C
# entry points of routines the host C library also has, the marked
# stand-ins for services later work provides, and the kernel's anonymous
# mappings into processes (the host machine hands out host memory instead,
# tests/host/host_uvm.h).
list(APPEND KERNEL_MD_SOURCES
  arch/arm/start.S
  arch/arm/cpu_reset.S
  arch/arm/atomic.S
  arch/arm/copy.S
  arch/arm/fusu.S
  arch/arm/ucas_ras_check.cpp
  arch/arm/bcopy_page.S
  arch/arm/copy_merge.S
  arch/arm/copy_words.S
  arch/arm/blockio.S
  arch/arm/setjmp.S
  arch/arm/in_cksum_arm.S
  arch/arm/cpu_in_cksum.cpp
  arch/arm/cpufunc_asm_sa1.S
  arch/arm/cpufunc.cpp
  arch/arm/arm_machdep.cpp
  arch/cats/cats_machdep.cpp
  arch/arm/arm32_machdep.cpp
  arch/arm/arm32_reboot.cpp
  arch/arm/setstack.S
  arch/arm/bus_md.cpp
  arch/cats/early_cons.cpp
  arch/cats/footbridge_irqhandler.cpp
  arch/cats/footbridge.cpp
  arch/cats/dc21285_clock.cpp
  arch/cats/isa_machdep.cpp)
list(APPEND KERNEL_MD_SOURCES arch/cats/ds1687rtc.cpp arch/cats/cy82c693.cpp arch/cats/pciide_machdep.cpp)
list(APPEND KERNEL_MD_SOURCES arch/cats/cats_rootconf.cpp)
list(APPEND KERNEL_MD_SOURCES
  arch/arm/syscall.cpp
  arch/arm/cpuswitch.S
  arch/arm/vm_machdep.cpp
  arch/arm/vmapbuf.cpp)
list(APPEND KERNEL_MD_SOURCES arch/arm/sys_machdep.cpp)
list(APPEND KERNEL_MD_SOURCES arch/arm/pmap_uvm.cpp arch/arm/pmap_md.cpp)
list(APPEND KERNEL_MD_SOURCES
  arch/arm/vectors.S
  arch/arm/exception.S
  arch/arm/fault.cpp
  arch/arm/fiq.cpp
  arch/arm/fiq_subr.S
  arch/arm/sig_machdep.cpp
  arch/arm/process_machdep.cpp
  arch/arm/core_machdep.cpp
  arch/arm/sigcode.S)
list(APPEND KERNEL_SHARED_TEST_SOURCES arch/cats/tests/fcom_test.cpp)
list(APPEND KERNEL_SHARED_TEST_SOURCES
  arch/cats/tests/intr_masks_test.cpp
  arch/cats/tests/clock_arith_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES
  arch/arm/tests/exception_test_support.S
  arch/arm/tests/exception_test_env.cpp
  arch/arm/tests/exception_test.cpp
  arch/arm/tests/exception_panic_test.cpp
  arch/arm/tests/exception_user_test.cpp
  arch/arm/tests/fault_vm_board_test.cpp
  arch/arm/tests/syscall_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES
  arch/arm/tests/undefined_board_test.cpp
  arch/arm/tests/fiq_test.cpp
  arch/cats/tests/cats_machdep_test.cpp
  arch/arm/tests/machdep_board_test.cpp
  arch/arm/tests/reboot_board_test.cpp
  arch/cats/tests/boot_test.cpp
  arch/arm/tests/cpufunc_test.cpp
  arch/cats/tests/intr_board_test.cpp
  arch/cats/tests/isa_board_test.cpp
  arch/cats/tests/isa_panic_test.cpp
  arch/cats/tests/isa_dma_board_test.cpp
  arch/cats/tests/clock_board_test.cpp
  arch/cats/tests/fcom_board_test.cpp
  arch/arm/tests/bus_dma_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES
  arch/arm/tests/copy_test.cpp
  arch/arm/tests/atomic_test.cpp
  arch/arm/tests/atomic_lock_cas_restart_test.cpp
  arch/arm/tests/pmap_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES
  arch/arm/tests/cpuswitch_test_support.S
  arch/arm/tests/cpuswitch_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES arch/arm/tests/pcu_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES arch/cats/tests/rnd_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES
  arch/arm/tests/sig_frame_program.S
  arch/arm/tests/sig_machdep_board_test.cpp)
# -- disk records, I/O statistics and buffer queues
# -- the generic bus space's repeated 32-bit accesses (their block moves)
list(APPEND KERNEL_TARGET_TEST_SOURCES arch/arm/tests/bus_space_board_test.cpp)
list(APPEND KERNEL_BENCH_SOURCES
  arch/cats/tests/intr_bench.cpp
  arch/cats/tests/isa_bench.cpp
  arch/cats/tests/clock_bench.cpp)
list(APPEND KERNEL_BENCH_SOURCES arch/arm/tests/bus_dma_bench.cpp)
list(APPEND KERNEL_BENCH_SOURCES
  arch/arm/tests/exception_test_support.S
  arch/arm/tests/exception_test_env.cpp
  arch/arm/tests/syscall_bench.cpp)
list(APPEND KERNEL_MI_SOURCES arch/arm/db_machdep_vars.cpp)
# ---- ddbmd: the debugger's machine layer: checked memory access, text
# writes, register fetch, branch targets, the stack trace and the entry
# (the trap entry, the breakpoint handler, cpu_Debugger).
list(APPEND KERNEL_MD_SOURCES arch/arm/db_interface.cpp arch/arm/db_trace.cpp arch/arm/db_entry.cpp)
# Text writes under the strict cache model, reads of unmapped memory and a
# trace over real frames (suite ddb_md).
list(APPEND KERNEL_TARGET_TEST_SOURCES arch/arm/tests/db_board_test.cpp)
list(APPEND HOST_ONLY_TESTS arch/cats/tests/fcom_host_test.cpp)
list(APPEND HOST_ONLY_TESTS
  arch/arm/tests/pmap_host_test.cpp
  arch/arm/tests/bootconfig_test.cpp
  arch/arm/tests/kcore_dump_host_test.cpp
  arch/arm/tests/cpufunc_host_test.cpp
  arch/arm/tests/bus_space_host_test.cpp
  arch/arm/tests/bus_dma_host_test.cpp)
list(APPEND HOST_ONLY_TESTS
  arch/arm/tests/undefined_host_test.cpp
  arch/arm/tests/trap_host_env.cpp
  arch/arm/fault.cpp
  arch/arm/vmapbuf.cpp
  arch/arm/tests/fault_host_test.cpp
  arch/arm/cpu_in_cksum.cpp
  arch/arm/tests/copy_cksum_host_test.cpp)
