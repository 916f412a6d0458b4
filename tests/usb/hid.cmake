# The raw HID device on the board under strict caches: a HID function with
# two report identifiers, read by tests/user/uhid_reports.c as init and
# judged by tests/usb/hid_board_check.py.
configure_file(${CMAKE_CURRENT_LIST_DIR}/hid.manifest.in ${USB_IMAGE_DIR}/hid.manifest @ONLY)
root_image(${USB_IMAGE_DIR}/hid.img ${USB_IMAGE_DIR}/hid.manifest
           --format ufs2 --label --size 2M --bsize 8192 --fsize 1024 --seed 23 --fsmnt /)
add_custom_target(hid-image ALL DEPENDS ${USB_IMAGE_DIR}/hid.img)
add_test(NAME kernel.usbhid.uhid_multi_report
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/hid_board_check.py --emu $<TARGET_FILE:sorvik-emu>
          --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik --image ${USB_IMAGE_DIR}/hid.img
          --desc-tool ${CMAKE_SOURCE_DIR}/tools/usb-desc.py)
set_tests_properties(kernel.usbhid.uhid_multi_report PROPERTIES LABELS kernel TIMEOUT 300)
# The Cypress HID serial bridge at both report sizes, its far end a
# pseudo-terminal that python3-serial drives (tests/usb/ucycom_board_check.py).
configure_file(${CMAKE_CURRENT_LIST_DIR}/ucycom.manifest.in ${USB_IMAGE_DIR}/ucycom.manifest @ONLY)
root_image(${USB_IMAGE_DIR}/ucycom.img ${USB_IMAGE_DIR}/ucycom.manifest
           --format ufs2 --label --size 2M --bsize 8192 --fsize 1024 --seed 29 --fsmnt /)
add_custom_target(ucycom-image ALL DEPENDS ${USB_IMAGE_DIR}/ucycom.img)
foreach(report 8 32)
  add_test(NAME kernel.usbhid.ucycom_${report}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/ucycom_board_check.py --emu $<TARGET_FILE:sorvik-emu>
            --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik --image ${USB_IMAGE_DIR}/ucycom.img
            --work ${CMAKE_CURRENT_BINARY_DIR}/ucycom_${report}.img --report ${report})
  set_tests_properties(kernel.usbhid.ucycom_${report} PROPERTIES LABELS kernel TIMEOUT 300)
endforeach()
# The multiplexer's replacement descriptors and device fix-ups at the ids
# and interface classes that ask for them (tests/usb/uhidev_fixups_check.py),
# tests/user/uhid_open.c as init.
configure_file(${CMAKE_CURRENT_LIST_DIR}/uhidev_fixups.manifest.in ${USB_IMAGE_DIR}/uhidev_fixups.manifest @ONLY)
root_image(${USB_IMAGE_DIR}/uhidev_fixups.img ${USB_IMAGE_DIR}/uhidev_fixups.manifest
           --format ufs2 --label --size 2M --bsize 8192 --fsize 1024 --seed 31 --fsmnt /)
add_custom_target(uhidev-fixups-image ALL DEPENDS ${USB_IMAGE_DIR}/uhidev_fixups.img)
add_test(NAME kernel.usbhid.uhidev_fixups
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/uhidev_fixups_check.py --emu $<TARGET_FILE:sorvik-emu>
          --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik --image ${USB_IMAGE_DIR}/uhidev_fixups.img
          --desc-tool ${CMAKE_SOURCE_DIR}/tools/usb-desc.py)
set_tests_properties(kernel.usbhid.uhidev_fixups PROPERTIES LABELS kernel TIMEOUT 300)
