# Registered beside the code; included from tests/ktest/tests.cmake.
# The old numbers the module installs: each handler in the slot of its
# name, its record the size of the slot (compat/tests/compat_mod_board_test.cpp).
add_test(NAME ktest.compat_rows
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "compat_rows.*")
set_tests_properties(ktest.compat_rows PROPERTIES LABELS ktest TIMEOUT 120)
# The old file-call rows straight on the fast file system of wd0 (the
# test image's "userfs=ffs"), and the disk they leave read back by
# sleuthkit and the quota file decoder (compat/tests/oldfs_check.py).
ffs_image(oldfs.img ufs1 ${CMAKE_CURRENT_LIST_DIR}/tests/oldfs.manifest --size 8M --bsize 4096 --fsize 512
  --seed 101 --fsmnt /ffs)
add_test(NAME ktest.compat_oldfs
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tests/oldfs_check.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --run-ktest ${KTEST_DIR}/run_ktest.py
          --native-dir ${CMAKE_BINARY_DIR}/tests --image ${FFS_IMAGE_DIR}/oldfs.img
          --dir ${CMAKE_BINARY_DIR}/compat/oldfs)
set_tests_properties(ktest.compat_oldfs PROPERTIES LABELS ktest TIMEOUT 900)
# The old interface requests on the Tulip against Linux in a namespace:
# an address set the old way answers ping, and the old interface data
# matches the current data and Linux's counts (compat/tests/compat_if_check.py).
add_test(NAME net.compat_if
  COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_SOURCE_DIR}/compat/tests/compat_if_check.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --dir ${CMAKE_CURRENT_BINARY_DIR}/compat_if)
set_tests_properties(net.compat_if PROPERTIES LABELS net TIMEOUT 180)
# An emulation's root and interpreters on the tmpfs root
# (compat/tests/compat_util_board_test.cpp).
add_test(NAME ktest.compat_util
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "compat_util.*")
set_tests_properties(ktest.compat_util PROPERTIES LABELS ktest TIMEOUT 120)
# The old-convention programs on the board, with strict caches (the
# trampoline copy and the read-in a.out kinds must reach the instruction
# cache): the a.out kinds and faulty images, the ELF mark, the interpreter
# variants; and the a.out core checked by tools/aoutcore-check.py.
add_test(NAME ktest.sorvik32_exec
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "sorvik32_exec.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.sorvik32_exec PROPERTIES LABELS ktest TIMEOUT 300)
add_test(NAME ktest.sorvik32_aout_core
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/aoutcore-check.py --run-ktest ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "sorvik32_exec.aout_core"
          --emu-option=--cache --emu-option=strict
          --symbols ${SORVIK_ARM_BINARY_DIR}/tests/user32/user32-core-zmagic.elf --min-text 0x3000
          --reg r0=0x10 --reg r4=0x44440004 --reg r5=0x55550005 --reg r6=0x66660006 --reg r7=0x77770007
          --reg r8=0x88880008 --reg r9=0x99990009 --reg r10=0xaaaa000a)
set_tests_properties(ktest.sorvik32_aout_core PROPERTIES LABELS ktest TIMEOUT 300)
# The vector, status and mount calls of an old-convention program, with
# strict caches.
add_test(NAME ktest.sorvik32_fs
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "sorvik32_fs.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.sorvik32_fs PROPERTIES LABELS ktest TIMEOUT 300)
# The sorvik32 table behind the real SWI entry: direct, indirect and
# ignored entries, stack slots (compat/sorvik32/tests/sorvik32_board_test.cpp).
add_test(NAME ktest.sorvik32
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "sorvik32.*")
set_tests_properties(ktest.sorvik32 PROPERTIES LABELS ktest TIMEOUT 120)
# The rows programs on the board natively and as programs of the older
# ARM convention (rows32=NAME, through the launcher, as the test user and
# the superuser), compared row by row (rows-compare.py --abi), one boot
# per build.  Among them: the IPC, select and kevent, exec and spawn,
# sysctl and older-release families (old13/30/50 reach the same older
# forms through the sorvik32 table); the time and thread families (both
# time layouts); the socket rows (control messages in the 12-byte layout,
# rights whole or cut and closed) and the queue and semaphore rows; wait
# (the reaped children's usage records, 88/80 and the 5.0 call's 72
# bytes), ioctl (the commands the two conventions lay out differently) and
# fs2 (times past 2038 on tmpfs).  basic, fd, fs1 and sig, with their
# a.out kinds, follow below.
foreach(name select sysv sysvsem sysctl old exec spawn time lwp socket mqsem old13 old30 old50 fs2 wait vio mount
        ioctl pipe)
  add_test(NAME rows32.${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/rows-compare.py --run-ktest ${KTEST_DIR}/run_ktest.py
            --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --native $<TARGET_FILE:rows-native-${name}> --name ${name}
            --emu-option=--cache --emu-option=strict --abi ${USER_ROWS_BOARD_OPTIONS_${name}})
  set_tests_properties(rows32.${name} PROPERTIES LABELS ktest TIMEOUT 300)
endforeach()
# The signal, context, thread, time, limit and wait calls of an
# old-convention program, through the sorvik32 table.
add_test(NAME ktest.sorvik32_sig
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "sorvik32_sig.*"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.sorvik32_sig PROPERTIES LABELS ktest TIMEOUT 300)
# The sorvik32 socket and ioctl calls through their table entries: rights
# in the 32-bit layout, cut rights closed, ioctl's 32-bit buffer
# (compat/sorvik32/tests/sorvik32_net_board_test.cpp).
add_test(NAME ktest.sorvik32_net
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "sorvik32_net.*")
set_tests_properties(ktest.sorvik32_net PROPERTIES LABELS ktest TIMEOUT 120)
# The module "compat": installed at boot, a second start refused, kern.oboottime,
# finalisation refused while old frames or a call are in use (the frame hook
# stays), taken out and put back, and an old-frame handler of an exec'ed
# program returning through the trampoline (compat/tests/compat_mod_board_test.cpp).
add_test(NAME ktest.compat_mod
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "compat_mod.*")
set_tests_properties(ktest.compat_mod PROPERTIES LABELS ktest TIMEOUT 120)
# The basic, descriptor, first file and signal rows as an old-convention
# ELF program and as the three a.out kinds, all in one boot, each compared
# row by row with the native board run (the kinds read in must reach the
# instruction cache, the trampoline's copy too: strict caches).
foreach(name basic fd fs1 sig)
  add_test(NAME rows32.${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/rows-compare.py --run-ktest ${KTEST_DIR}/run_ktest.py
            --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --native $<TARGET_FILE:rows-native-${name}> --name ${name}
            --emu-option=--cache --emu-option=strict --abi --aout zmagic --aout nmagic --aout omagic)
  set_tests_properties(rows32.${name} PROPERTIES LABELS ktest TIMEOUT 600)
endforeach()
# How rows-compare.py judges one boot of several builds of a rows program:
# each build by its own rows, the faulty one named.
add_test(NAME tools.rows_compare COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/tests/rows_compare_test.py)
# An old-convention program traced through the indirect calls, its trace
# taken off the console and read by tools/ktrace-decode.py
# (compat/sorvik32/tests/trace32_check.py); and the module refused
# finalisation while such a program runs, allowed once it is reaped
# (compat/sorvik32/tests/sorvik32_trace_board_test.cpp).  Strict caches.
add_test(NAME ktest.sorvik32_trace
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/sorvik32/tests/trace32_check.py
          --run-ktest ${KTEST_DIR}/run_ktest.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.sorvik32_trace PROPERTIES LABELS ktest TIMEOUT 240)
add_test(NAME ktest.sorvik32_module_busy
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "sorvik32_trace.module_stays_while_an_old_program_runs"
          --emu-option=--cache --emu-option=strict)
set_tests_properties(ktest.sorvik32_module_busy PROPERTIES LABELS ktest TIMEOUT 180)
