# Registered beside the code; included from tests/host/tests.cmake.
kernel_host_program(usb_host_tests kernel.usb "${HOST_KERNEL_SOURCES};${USB_HOST_SOURCES}"
  dev/usb/tests/usb_fake_hc.cpp dev/usb/tests/usb_host_dma.cpp dev/usb/tests/usb_test_tree.cpp
  dev/usb/tests/usb_xfer_host_test.cpp dev/usb/tests/usb_enum_host_test.cpp
  dev/usb/tests/usb_support_host_test.cpp dev/usb/tests/usb_bus_host_test.cpp
  dev/usb/tests/usb_ezload_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_link_options(usb_host_tests PRIVATE -Wl,--wrap=kthread_create)
add_dependencies(kernel_host_tests usb_host_tests)
kernel_host_program(ohci_model_harness kernel.ohci "${HOST_KERNEL_SOURCES};${USB_HOST_SOURCES};${OHCI_HOST_SOURCES}"
  dev/usb/tests/ohci_model.cpp dev/usb/tests/ohci_model_harness.cpp dev/usb/tests/usb_host_dma.cpp
  dev/usb/tests/ohci_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_link_libraries(ohci_model_harness PRIVATE emu_core_san)
target_link_options(ohci_model_harness PRIVATE -Wl,--wrap=kthread_create -Wl,--wrap=delay -Wl,--wrap=getmicrouptime)
add_dependencies(kernel_host_tests ohci_model_harness)
# The HID parser, the report multiplexer and its children (kernel.hid.*):
# the drivers over the emulator's OHCI and HID function models.
kernel_host_program(hid_host_tests kernel.hid "${HOST_KERNEL_SOURCES};${USB_HOST_SOURCES};${OHCI_HOST_SOURCES}"
  dev/usb/tests/hid_parser_host_test.cpp dev/usb/tests/hid_dev_host_test.cpp dev/usb/tests/ucycom_host_test.cpp
  dev/usb/tests/ohci_model.cpp dev/usb/tests/ohci_model_harness.cpp dev/usb/tests/usb_host_dma.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_link_libraries(hid_host_tests PRIVATE emu_core_san)
target_link_options(hid_host_tests PRIVATE -Wl,--wrap=kthread_create -Wl,--wrap=delay -Wl,--wrap=getmicrouptime)
add_dependencies(kernel_host_tests hid_host_tests)
# The USB serial terminal layer and the CDC modem and handheld drivers on the fake controller.
kernel_host_program(ucom_host_tests kernel.ucom "${HOST_KERNEL_SOURCES};${USB_HOST_SOURCES}"
  dev/usb/tests/usb_fake_hc.cpp dev/usb/tests/usb_host_dma.cpp dev/usb/tests/usb_test_tree.cpp
  dev/usb/tests/ucom_host_test.cpp dev/usb/tests/umodem_host_test.cpp kern/tests/tty_test_support.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_link_options(ucom_host_tests PRIVATE -Wl,--wrap=kthread_create)
add_dependencies(kernel_host_tests ucom_host_tests)
include(${CMAKE_CURRENT_LIST_DIR}/ukbd_tests.cmake)  # kernel.hid.ukbd*, kernel.hid.ums*
