# The generic USB device on the board under strict caches: the test
# device and a keyboard forced to it (ugen_override), driven by
# tests/user/ugen_calls.c as init and judged by tests/usb/ugen_board_check.py
# (tshark reads the bus capture).
configure_file(${CMAKE_CURRENT_LIST_DIR}/ugen.manifest.in ${USB_IMAGE_DIR}/ugen.manifest @ONLY)
root_image(${USB_IMAGE_DIR}/ugen.img ${USB_IMAGE_DIR}/ugen.manifest
           --format ufs2 --label --size 2M --bsize 8192 --fsize 1024 --seed 31 --fsmnt /)
add_custom_target(ugen-image ALL DEPENDS ${USB_IMAGE_DIR}/ugen.img)
add_test(NAME kernel.usbgen.ugen_test_device
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/ugen_board_check.py --emu $<TARGET_FILE:sorvik-emu>
          --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik --image ${USB_IMAGE_DIR}/ugen.img)
set_tests_properties(kernel.usbgen.ugen_test_device PROPERTIES LABELS kernel TIMEOUT 300)
