# Registered beside the code; included from tests/ktest/tests.cmake.
# A debugger session typed at the console's pseudo-terminal, on the host
# bridge's UART and on com0, and a panic that stops, traces and reboots
# (tests/ddb/ddb_session.exp), with the caches modelled.
find_program(EXPECT_PROGRAM expect REQUIRED)
foreach(mode fcom com panic)
  set(mode_arg ${mode})
  if(mode STREQUAL "fcom")
    set(mode_arg "")
  endif()
  add_test(NAME kernel.ddb.console_session_${mode}
    COMMAND ${EXPECT_PROGRAM} -f ${CMAKE_SOURCE_DIR}/tests/ddb/ddb_session.exp ${KTEST_EMU} ${KTEST_IMAGE}
            ${DDB_ARM_NM} ${mode_arg})
  set_tests_properties(kernel.ddb.console_session_${mode} PROPERTIES LABELS kernel TIMEOUT 120)
endforeach()
add_test(NAME kernel.ddb.gdb_cross_check
  COMMAND ${EXPECT_PROGRAM} -f ${CMAKE_SOURCE_DIR}/tests/ddb/ddb_gdb.exp ${KTEST_EMU} ${KTEST_IMAGE}
          ${DDB_ARM_NM} ${DDB_GDB} ${CMAKE_CURRENT_BINARY_DIR}/ddb_gdb.trace)
set_tests_properties(kernel.ddb.gdb_cross_check PROPERTIES LABELS kernel TIMEOUT 120)
# The debugger's inspection of a running system at the console: the "ddb"
# nodes from user programs (an ordinary user's writes refused, root's
# commandonenter run at the next entry), ps/l of three LWPs, show vnode,
# w/l into text and kill (tests/ddb/ddb_inspect.exp).
add_test(NAME kernel.ddb.inspect_session
  COMMAND ${EXPECT_PROGRAM} -f ${CMAKE_SOURCE_DIR}/tests/ddb/ddb_inspect.exp ${KTEST_EMU} ${KTEST_IMAGE})
set_tests_properties(kernel.ddb.inspect_session PROPERTIES LABELS kernel TIMEOUT 120)
# Ctrl+Alt+Esc on the display's keyboard enters the debugger with
# fromconsole 1 and does not with 0 (tests/ddb/ddb_vga_magic.py, the
# production kernel at its root prompt).
foreach(fromconsole 0 1)
  add_test(NAME kernel.ddb.vga_magic_fromconsole_${fromconsole}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/ddb/ddb_vga_magic.py --emu ${KTEST_EMU}
            --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik --work ${CMAKE_CURRENT_BINARY_DIR}/ddb_vga_magic
            --fromconsole ${fromconsole})
  set_tests_properties(kernel.ddb.vga_magic_fromconsole_${fromconsole} PROPERTIES LABELS kernel TIMEOUT 150)
endforeach()
# "sync" at the prompt writes the crash dump that the disk stack's dump
# reader checks, then resets (tests/ddb/ddb_sync_dump.exp: the production
# kernel, entered from the init path prompt with the root mounted).
# With "closed" no partition of the disk is open (the root mount failed):
# the dump reports its area unavailable and the board resets instead of
# waiting for ever on a first open.  With "usb" the disk is sd0 on the
# emulator's msc device behind the OHCI controller: every piece of the
# dump is a polled command over Bulk-Only.
find_program(DDB_ARM_OBJCOPY arm-none-eabi-objcopy REQUIRED)
foreach(row "sync_dump:" "sync_dump_closed_disk:closed" "sync_dump_usb:usb")
  string(REPLACE ":" ";" row "${row}")
  list(GET row 0 name)
  list(GET row 1 mode)
  add_test(NAME kernel.ddb.${name}
    COMMAND ${EXPECT_PROGRAM} -f ${CMAKE_SOURCE_DIR}/tests/ddb/ddb_sync_dump.exp ${KTEST_EMU}
            ${SORVIK_ARM_BINARY_DIR}/sorvik ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/mkdiskimage.py
            $<TARGET_FILE:mkffsimage> ${CMAKE_SOURCE_DIR}/kern/subr_devsw.cpp ${DDB_ARM_OBJCOPY}
            ${CMAKE_CURRENT_BINARY_DIR}/ddb_sync_dump ${mode})
  set_tests_properties(kernel.ddb.${name} PROPERTIES LABELS kernel TIMEOUT 150)
endforeach()
