# The kernel images booted in the emulator: the in-kernel test groups of
# sorvik-test (one CTest test per suite, judged by run_ktest.py), the boot
# of sorvik itself, and the runner's own tests.
#
# A new suite of in-kernel tests gets its line in KTEST_SUITES; ktest.all
# runs every test of the image, so a suite left out still runs somewhere.

set(KTEST_EMU $<TARGET_FILE:sorvik-emu>)
set(KTEST_IMAGE ${SORVIK_ARM_BINARY_DIR}/sorvik-test)
set(KTEST_KERNEL ${SORVIK_ARM_BINARY_DIR}/sorvik)
set(KTEST_DIR ${CMAKE_CURRENT_LIST_DIR})

set(KTEST_SUITES string early_printf cats sched_4qel mutex rwlock kernel_lock pcq callback once
                 kprintf snprintf printf aprint vmem pool pool_cache
                 rb ptree cdbr hash mtprng format strutil inet extent blist kcpuset percpu uvm_page kmem)

foreach(suite ${KTEST_SUITES})
  add_test(NAME ktest.${suite}
    COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
            --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "${suite}.*")
  set_tests_properties(ktest.${suite} PROPERTIES LABELS ktest TIMEOUT 120)
endforeach()

add_test(NAME ktest.all
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE})
set_tests_properties(ktest.all PROPERTIES LABELS ktest TIMEOUT 120)

add_test(NAME ktest.runner
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/test_run_ktest.py)
set_tests_properties(ktest.runner PROPERTIES LABELS ktest TIMEOUT 60)

# The kernel's first console lines and its way out.
function(kernel_boot_test name)
  add_test(NAME kernel.boot.${name}
    COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/boot_check.py --emu ${KTEST_EMU} --kernel ${KTEST_KERNEL} ${ARGN})
  set_tests_properties(kernel.boot.${name} PROPERTIES LABELS kernel TIMEOUT 60)
endfunction()

kernel_boot_test(banner
  --expect "Sorvik/cats booting ..."
  --expect "bootfile: sorvik"
  --expect "bootargs: console=fcom"
  --expect "main: start-up step 5 (mi_cpu_init) is not built yet, resetting")
# The second loader family's magic boots the same way.
kernel_boot_test(ebsa_magic --emu-option=--boot-magic --emu-option=0x45425341
  --expect "Sorvik/cats booting ..."
  --expect "main: start-up step 5 (mi_cpu_init) is not built yet, resetting")
# Any other magic: the banner, the panic, and still a clean reset.
kernel_boot_test(bad_magic --emu-option=--boot-magic --emu-option=0x12345678 --panic-ok
  --expect "Sorvik/cats booting ..."
  --expect "panic: Incompatible magic number 0x12345678 passed in boot args")
kernel_boot_test(bootargs --emu-option=--bootfile --emu-option=kernel.old
  --expect "bootfile: kernel.old"
  --expect "bootargs: -s root=wd0a console=fcom"
  -- -s root=wd0a)
