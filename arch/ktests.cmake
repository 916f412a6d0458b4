# Registered beside the code; included from tests/ktest/tests.cmake.
# The kernel's undefined instructions of class 16 stop in the debugger
# before the handlers under test see them: three stops, each continued
# with "c" (the pc unchanged, the debugger passes the instruction on).
add_test(NAME ktest.undefined
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "undefined.*" --console-input "c\\rc\\rc\\r")
set_tests_properties(ktest.undefined PROPERTIES LABELS ktest TIMEOUT 120)
# The idle thread's long wait for a timer costs little: the emulator skips
# the idle loop's passes, which take and drop locks but change nothing.
# The budget covers the boot, the VM start-up and the runner's pick among
# all the tests, the module ones included; without the skips the wait
# alone is 50M.
add_test(NAME ktest.cpuswitch_idle_skips
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "cpuswitch.idle*" --budget 20M cpuswitch_idle_skips)
set_tests_properties(ktest.cpuswitch_idle_skips PROPERTIES LABELS ktest TIMEOUT 120)
# Polled console input through the serial driver, typed in at boot.
add_test(NAME ktest.fcom_input
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "fcom.polled_input"
          --emu-option=--console-input --emu-option=fcom-in.k fcom_input)
set_tests_properties(ktest.fcom_input PROPERTIES LABELS ktest TIMEOUT 120)

# The compare-and-swap interrupted at each instruction of its restartable
# sequence and right after it (host-bridge source 7 raised by the emulator),
# run by the kernel and by user code.
foreach(off 0 4 8 12)
  add_test(NAME ktest.lock_cas_restart_at_${off}
    COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
            --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "lock_cas_restart.*"
            --emu-option=--irq-at=_lock_cas+${off}:7 lock_cas_irq=${off})
  set_tests_properties(ktest.lock_cas_restart_at_${off} PROPERTIES LABELS ktest TIMEOUT 120)
endforeach()

# The compare-and-swap whose store takes a modified-emulation abort, with an
# interrupt (source 7, raised on entry to the data-abort vector) taken while
# the abort handler runs.
add_test(NAME ktest.lock_cas_abort_irq
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "lock_cas_abort.*"
          --emu-option=--irq-at=data_abort_entry:7 lock_cas_abort_irq=1)
set_tests_properties(ktest.lock_cas_abort_irq PROPERTIES LABELS ktest TIMEOUT 120)

# The address-space switch interrupted at each of its instructions (source 7,
# one boot per instruction of pmap_activate and of the domain-register write).
# A boot that takes an exception inside the switch never gets out of it: the
# small budget ends it.
add_test(NAME ktest.pmap_activate_irq
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "pmap_activate.*" --budget 200M --timeout 20
          --irq-each pmap_activate:7 --irq-each cpufunc_domains:7 pmap_activate_irq=1)
set_tests_properties(ktest.pmap_activate_irq PROPERTIES LABELS ktest TIMEOUT 300)

# The system-call entry and exit interrupted at each of their instructions
# (source 7, one boot per instruction of swi_entry): the call and its return
# to user mode come out the same.
add_test(NAME ktest.swi_entry_irq
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "syscall.entry_and_exit_take_an_interrupt_anywhere"
          --budget 200M --timeout 20 --irq-each swi_entry:7 swi_irq=1)
set_tests_properties(ktest.swi_entry_irq PROPERTIES LABELS ktest TIMEOUT 300)
add_test(NAME ktest.boot_howto_kdb_prompts
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --console-input "c\\rc\\r" --count "db> c=2" --calls "_Z7db_trapii=2"
          --expect "ok 1 boot.debugger_flag_enters_the_debugger" -- -d ktest=boot.debugger_flag_enters_the_debugger)
set_tests_properties(ktest.boot_howto_kdb_prompts PROPERTIES LABELS ktest TIMEOUT 120)
# The DMA syncs alone with the caches modelled: a missing write-back or
# invalidate gives the device or the CPU stale data.
add_test(NAME ktest.bus_dma_strict_caches
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --pattern "bus_dma.*" --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.bus_dma_strict_caches PROPERTIES LABELS ktest TIMEOUT 120)

# The cache lines the range operations touch, seen through the debugger.
add_test(NAME ktest.cpufunc_lines
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/arch/arm/tests/cpufunc_lines_gdb.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE})
set_tests_properties(ktest.cpufunc_lines PROPERTIES LABELS ktest TIMEOUT 120)
reboot_test(reset --expect "rebooting..." --absent "The operating system has halted." ktest=reboot.reset)
reboot_test(reset_after_sync --expect "rebooting..." ktest=reboot.reset_after_sync)
reboot_test(halt --console-input x ${HALT_LINES} --expect "rebooting..."
            --absent "WARNING: powerdown not supported" ktest=reboot.halt)
reboot_test(halt_waits_for_a_key --budget 60M --status 124 ${HALT_LINES} ktest=reboot.halt)
reboot_test(powerdown --console-input x --expect "WARNING: powerdown not supported" ${HALT_LINES}
            --expect "rebooting..." ktest=reboot.powerdown)
reboot_test(while_cold --console-input x ${HALT_LINES} --expect "rebooting..." ktest=reboot.while_cold)
reboot_test(while_cold_waits_for_a_key --budget 60M --status 124 ${HALT_LINES} ktest=reboot.while_cold)
# A dump with no driver behind the device: the numbers, then the 5 s wait.
reboot_test(dump_without_a_driver --budget 2G --timeout 50 --expect "dump to dev 291,424005 not possible"
            --expect "ok 1 reboot.dump_without_a_driver" ktest=reboot.dump_without_a_driver)
# ddb_md: the debugger's text writes, checked reads and stack trace on the
# board; with the caches modelled a text write works only after its
# I-cache sync.
add_test(NAME ktest.ddb_md
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "ddb_md.*")
add_test(NAME ktest.ddb_md_strict_caches
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "ddb_md.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.ddb_md ktest.ddb_md_strict_caches PROPERTIES LABELS ktest TIMEOUT 120)
