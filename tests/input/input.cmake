# The keyboard and mouse boot: the production kernel with the display as
# the console, its init tests/user/input_board.c, the emulator's input
# script tests/input/input.script, judged by tests/input/input_board_check.py.
configure_file(${CMAKE_CURRENT_LIST_DIR}/input.manifest.in ${FFSBOOT_DIR}/input.manifest @ONLY)
root_image(${FFSBOOT_DIR}/input.img ${FFSBOOT_DIR}/input.manifest --format ufs2 --label --size 8M
           --bsize 8192 --fsize 1024 --seed 29 --fsmnt /)
add_custom_target(input-image ALL DEPENDS ${FFSBOOT_DIR}/input.img)
find_program(INPUT_ARM_NM arm-none-eabi-nm REQUIRED)
foreach(case board noack)
  set(script ${CMAKE_CURRENT_LIST_DIR}/input.script)
  if(case STREQUAL "noack")
    set(script ${CMAKE_CURRENT_LIST_DIR}/noack.script)
  endif()
  add_test(NAME kernel.input.${case}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/input_board_check.py --case ${case}
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik
            --image ${FFSBOOT_DIR}/input.img --work ${FFSBOOT_DIR}/input-${case}-run.img
            --program ${SORVIK_ARM_BINARY_DIR}/tests/user/user-input-board --nm ${INPUT_ARM_NM}
            --script ${script})
  set_tests_properties(kernel.input.${case} PROPERTIES LABELS kernel TIMEOUT 300)
endforeach()
# The USB keyboard as the console keyboard when there is no PC keyboard:
# "halt" polled in at the root prompt (tests/input/usb_input_check.py).
add_test(NAME kernel.input.usb_halt
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/usb_input_check.py
          --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik
          --work ${FFSBOOT_DIR}/usb-input)
set_tests_properties(kernel.input.usb_halt PROPERTIES LABELS kernel TIMEOUT 240)
# The USB keyboard and mouse boot: the first steps of the boot above typed
# on a USB keyboard (the console keyboard: no PC keyboard), the PS/2 and a
# USB mouse read alike (tests/user/usb_input_board.c, usb_input.script).
configure_file(${CMAKE_CURRENT_LIST_DIR}/usb_input.manifest.in ${FFSBOOT_DIR}/usb_input.manifest @ONLY)
root_image(${FFSBOOT_DIR}/usb_input.img ${FFSBOOT_DIR}/usb_input.manifest --format ufs2 --label --size 8M
           --bsize 8192 --fsize 1024 --seed 29 --fsmnt /)
add_custom_target(usb-input-image ALL DEPENDS ${FFSBOOT_DIR}/usb_input.img)
add_test(NAME kernel.input.usb
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/input_board_check.py --case usb
          --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik
          --image ${FFSBOOT_DIR}/usb_input.img --work ${FFSBOOT_DIR}/input-usb-run.img
          --program ${SORVIK_ARM_BINARY_DIR}/tests/user/user-usb-input-board --nm ${INPUT_ARM_NM}
          --script ${CMAKE_CURRENT_LIST_DIR}/usb_input.script --hid-items $<TARGET_FILE:hid_host_tests>)
set_tests_properties(kernel.input.usb PROPERTIES LABELS kernel TIMEOUT 300)
