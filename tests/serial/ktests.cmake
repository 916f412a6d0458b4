# Registered beside the code; included from tests/ktest/tests.cmake.

# The serial console on com0 (console=com): a break after each phase line
# of com_console.break_enters_only_when_allowed, from the port's script,
# and a framing-error character on com1; the console's text is com0's
# out= file.
add_test(NAME ktest.com_console_break
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --pattern "com_console.*" --emu-option=--cache --emu-option=strict --emu-option=--com
          --emu-option=0,out=${CMAKE_CURRENT_BINARY_DIR}/com-console-break.out,script=${CMAKE_SOURCE_DIR}/tests/serial/com_break.script
          --emu-option=--com --emu-option=1,script=${CMAKE_SOURCE_DIR}/tests/serial/com1_framing.script
          --console-file ${CMAKE_CURRENT_BINARY_DIR}/com-console-break.out
          console=com com_break)
set_tests_properties(ktest.com_console_break PROPERTIES LABELS ktest TIMEOUT 150)
