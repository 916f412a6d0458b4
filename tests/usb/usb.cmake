# The USB bus on the board, under strict caches (the controller's HCCA,
# descriptors and buffers are coherent memory): trees of hubs and test
# devices, devices plugged in and pulled out while the control device's
# program (tests/user/usb_events.c) runs as init and reads their events,
# enumeration faults, power budgets, port errors and over-currents, each
# boot judged by tests/usb/usb_tree_check.py against its table of
# scenarios, the descriptors read through the control ioctl decoded by
# tools/usb-desc.py.
set(USB_IMAGE_DIR ${CMAKE_BINARY_DIR}/ufs-images)
configure_file(${CMAKE_CURRENT_LIST_DIR}/usb.manifest.in ${USB_IMAGE_DIR}/usb.manifest @ONLY)
root_image(${USB_IMAGE_DIR}/usb.img ${USB_IMAGE_DIR}/usb.manifest
           --format ufs2 --label --size 2M --bsize 8192 --fsize 1024 --seed 19 --fsmnt /)
add_custom_target(usb-image ALL DEPENDS ${USB_IMAGE_DIR}/usb.img)
set(USB_TREE_SCENARIOS root_hub hub_and_devices six_nested_hubs eight_port_hub low_speed_on_hub hot_plug strings
    enumeration_faults no_power port_errors over_current)
foreach(scenario ${USB_TREE_SCENARIOS})
  add_test(NAME kernel.usbbus.${scenario}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/usb_tree_check.py --emu $<TARGET_FILE:sorvik-emu>
            --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik --image ${USB_IMAGE_DIR}/usb.img
            --desc-tool ${CMAKE_SOURCE_DIR}/tools/usb-desc.py --scenario ${scenario})
  set_tests_properties(kernel.usbbus.${scenario} PROPERTIES LABELS kernel TIMEOUT 300)
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/hid.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/ulpt.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/umass.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/ugen.cmake)
# The Kawasaki LSI adapter and the Prolific cable on the board, strict
# caches, against Linux's stack in a network namespace (a tap; a tun for
# the cable, or the other board's cable over a socket), each capture
# read by tshark; the cable's receive faults; udav and axe pulled out in
# traffic (tests/usb/usbnet_check.py).
foreach(mode kue kuehang upltun uplfault uplpair unplug)
  add_test(NAME net.usbnet_${mode}
    COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/usbnet_check.py --mode ${mode}
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik
            --disk ${CMAKE_BINARY_DIR}/ufs-images/boot.img --dir ${CMAKE_CURRENT_BINARY_DIR}/usbnet_${mode})
  set_tests_properties(net.usbnet_${mode} PROPERTIES LABELS net TIMEOUT 400)
endforeach()
# The USB-to-IDE adapter and the SCSI-over-USB scanner under strict
# caches, one boot: a pattern through the adapter's wd, commands through
# uk0's pass-through with a sensed failure (tests/usb/uisd_board_check.py).
configure_file(${CMAKE_CURRENT_LIST_DIR}/uisd.manifest.in ${USB_IMAGE_DIR}/uisd.manifest @ONLY)
root_image(${USB_IMAGE_DIR}/uisd.img ${USB_IMAGE_DIR}/uisd.manifest
           --format ufs2 --label --size 2M --bsize 8192 --fsize 1024 --seed 31 --fsmnt /)
add_custom_target(uisd-image ALL DEPENDS ${USB_IMAGE_DIR}/uisd.img)
add_test(NAME kernel.usbstorage.uisd
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/uisd_board_check.py --emu $<TARGET_FILE:sorvik-emu>
          --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik --image ${USB_IMAGE_DIR}/uisd.img
          --work ${CMAKE_CURRENT_BINARY_DIR}/uisd)
set_tests_properties(kernel.usbstorage.uisd PROPERTIES LABELS kernel TIMEOUT 300)
