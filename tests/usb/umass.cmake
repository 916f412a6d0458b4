# USB mass storage on the board under strict caches: nine msc devices
# (Bulk-Only and CBI; SCSI, ATAPI and UFI; two LUNs; a tape; quirk rows;
# faults; a disk pulled out during reads) driven by tests/user/umass_disk.c as init and
# judged by tests/usb/umass_board_check.py with sfdisk, xorriso, tar,
# sg_decode_sense and tshark.
configure_file(${CMAKE_CURRENT_LIST_DIR}/umass.manifest.in ${USB_IMAGE_DIR}/umass.manifest @ONLY)
root_image(${USB_IMAGE_DIR}/umass.img ${USB_IMAGE_DIR}/umass.manifest
           --format ufs2 --label --size 2M --bsize 8192 --fsize 1024 --seed 31 --fsmnt /)
add_custom_target(umass-image ALL DEPENDS ${USB_IMAGE_DIR}/umass.img)
add_test(NAME kernel.usbstorage.umass_disks
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/umass_board_check.py --emu $<TARGET_FILE:sorvik-emu>
          --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik --image ${USB_IMAGE_DIR}/umass.img
          --work ${CMAKE_CURRENT_BINARY_DIR}/umass_disks)
set_tests_properties(kernel.usbstorage.umass_disks PROPERTIES LABELS kernel TIMEOUT 400)
# The root file system on a USB disk: root=sd0a on a project-built FFS image
# carried by an msc device, a file written there read back by sleuthkit;
# then a power cut on a second disk keeps the write flushed before it
# (tests/usb/umass_root_check.py).
configure_file(${CMAKE_CURRENT_LIST_DIR}/umass_root.manifest.in ${USB_IMAGE_DIR}/umass_root.manifest @ONLY)
root_image(${USB_IMAGE_DIR}/umass_root.img ${USB_IMAGE_DIR}/umass_root.manifest
           --format ufs2 --label --size 2M --bsize 8192 --fsize 1024 --seed 37 --fsmnt /)
add_custom_target(umass-root-image ALL DEPENDS ${USB_IMAGE_DIR}/umass_root.img)
add_test(NAME kernel.usbstorage.umass_root
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/umass_root_check.py --emu $<TARGET_FILE:sorvik-emu>
          --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik --image ${USB_IMAGE_DIR}/umass_root.img
          --work ${CMAKE_CURRENT_BINARY_DIR}/umass_root.img)
set_tests_properties(kernel.usbstorage.umass_root PROPERTIES LABELS kernel TIMEOUT 300)
