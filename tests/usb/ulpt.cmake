# USB printers, a scanner and a Rio player on the board under strict
# caches, in one boot: tests/user/ulpt_board.c as init, judged by
# tests/usb/ulpt_board_check.py (cmp on the printer's file, tshark on the
# bus capture).
configure_file(${CMAKE_CURRENT_LIST_DIR}/ulpt.manifest.in ${USB_IMAGE_DIR}/ulpt.manifest @ONLY)
root_image(${USB_IMAGE_DIR}/ulpt.img ${USB_IMAGE_DIR}/ulpt.manifest
           --format ufs2 --label --size 2M --bsize 8192 --fsize 1024 --seed 31 --fsmnt /)
add_custom_target(ulpt-image ALL DEPENDS ${USB_IMAGE_DIR}/ulpt.img)
add_test(NAME kernel.usbprinter.printer_scanner_rio
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/ulpt_board_check.py --emu $<TARGET_FILE:sorvik-emu>
          --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik --image ${USB_IMAGE_DIR}/ulpt.img)
set_tests_properties(kernel.usbprinter.printer_scanner_rio PROPERTIES LABELS kernel TIMEOUT 300)
