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
# The Kawasaki LSI adapters and the Prolific host-to-host link on the fake
# controller (kernel.uether.kue_*, kernel.uether.upl_*).
set(KUEUPL_HOST_SOURCES dev/usb/if_uether.cpp dev/usb/if_kue.cpp dev/usb/kue_firmware_standin.cpp dev/usb/if_upl.cpp)
list(TRANSFORM KUEUPL_HOST_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
kernel_host_program(kueupl_host_tests kernel.uether "${HOST_KERNEL_SOURCES};${USB_HOST_SOURCES};${KUEUPL_HOST_SOURCES}"
  dev/usb/tests/usb_fake_hc.cpp dev/usb/tests/usb_host_dma.cpp dev/usb/tests/usb_test_tree.cpp
  dev/usb/tests/kueupl_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_link_options(kueupl_host_tests PRIVATE -Wl,--wrap=kthread_create)
add_dependencies(kernel_host_tests kueupl_host_tests)
# ---- uether: the USB network adapters' shared body and the udav and url
# chips (kernel.uether.*) on softcs without a device; the rate check's
# clock is the test's.
set(UETHER_HOST_SOURCES dev/usb/if_uether.cpp dev/usb/if_udav.cpp dev/usb/if_url.cpp)
list(TRANSFORM UETHER_HOST_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
kernel_host_program(uether_host_tests kernel.uether "${HOST_KERNEL_SOURCES};${USB_HOST_SOURCES};${UETHER_HOST_SOURCES}"
  dev/usb/tests/uether_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_link_options(uether_host_tests PRIVATE -Wl,--wrap=getmicrouptime)
add_dependencies(kernel_host_tests uether_host_tests)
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
# The FTDI, Prolific and MCT adapters under a recording test child on "ucombus".
kernel_host_program(userial_host_tests kernel.ucom "${HOST_KERNEL_SOURCES};${USB_HOST_SOURCES}"
  dev/usb/tests/userial_host_test.cpp dev/usb/tests/usb_fake_hc.cpp dev/usb/tests/usb_host_dma.cpp
  dev/usb/tests/usb_test_tree.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_link_options(userial_host_tests PRIVATE -Wl,--wrap=kthread_create -Wl,--wrap=_Z18ucom_status_changeP10ucom_softc)
add_dependencies(kernel_host_tests userial_host_tests)
# The USB serial terminal layer and the CDC modem and handheld drivers on the fake controller.
kernel_host_program(ucom_host_tests kernel.ucom "${HOST_KERNEL_SOURCES};${USB_HOST_SOURCES}"
  dev/usb/tests/usb_fake_hc.cpp dev/usb/tests/usb_host_dma.cpp dev/usb/tests/usb_test_tree.cpp
  dev/usb/tests/ucom_host_test.cpp dev/usb/tests/umodem_host_test.cpp kern/tests/tty_test_support.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_link_options(ucom_host_tests PRIVATE -Wl,--wrap=kthread_create)
add_dependencies(kernel_host_tests ucom_host_tests)
# The axe driver's framing, sequences and hash.
kernel_host_program(axe_host_tests kernel.uether "${HOST_KERNEL_SOURCES};${CMAKE_SOURCE_DIR}/dev/usb/if_axe_frame.cpp"
  dev/usb/tests/if_axe_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
add_dependencies(kernel_host_tests axe_host_tests)
# The axe driver on the layer of the USB network drivers over the OHCI
# model and the emulator's ASIX adapters.
set(AXE_HARNESS_SOURCES dev/usb/if_axe.cpp dev/usb/if_axe_frame.cpp dev/mii/ukphy.cpp dev/mii/ukphy_subr.cpp)
list(TRANSFORM AXE_HARNESS_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
kernel_host_program(axe_harness_tests kernel.uether
  "${HOST_KERNEL_SOURCES};${USB_HOST_SOURCES};${OHCI_HOST_SOURCES};${UETHER_HOST_SOURCES};${AXE_HARNESS_SOURCES}"
  dev/usb/tests/ohci_model.cpp dev/usb/tests/ohci_model_harness.cpp dev/usb/tests/usb_host_dma.cpp
  dev/usb/tests/axe_model_probe.cpp dev/usb/tests/if_axe_harness_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_link_libraries(axe_harness_tests PRIVATE emu_core_san)
target_link_options(axe_harness_tests PRIVATE -Wl,--wrap=kthread_create -Wl,--wrap=delay -Wl,--wrap=getmicrouptime)
add_dependencies(kernel_host_tests axe_harness_tests)
# The ADMtek and CATC USB Ethernet drivers (kernel.uether.aue_*, cue_*).
kernel_host_program(auecue_host_tests kernel.uether "${HOST_KERNEL_SOURCES};${HOST_NIC_SOURCES}"
  dev/usb/tests/aue_cue_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
add_dependencies(kernel_host_tests auecue_host_tests)
include(${CMAKE_CURRENT_LIST_DIR}/ukbd_tests.cmake)  # kernel.hid.ukbd*, kernel.hid.ums*
# The printer, scanner and Rio drivers over the OHCI model and the
# emulator's printer, scanner and Rio (kernel.ulpt.*, kernel.uscanner.*);
# their bulk transfers and control requests recorded on the way.
kernel_host_program(ulpt_host_tests kernel "${HOST_KERNEL_SOURCES};${USB_HOST_SOURCES};${OHCI_HOST_SOURCES}"
  dev/usb/tests/ulpt_host_test.cpp
  dev/usb/tests/ohci_model.cpp dev/usb/tests/ohci_model_harness.cpp dev/usb/tests/usb_host_dma.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_link_libraries(ulpt_host_tests PRIVATE emu_core_san)
target_link_options(ulpt_host_tests PRIVATE -Wl,--wrap=kthread_create -Wl,--wrap=delay -Wl,--wrap=getmicrouptime
  -Wl,--wrap=_Z18usbd_bulk_transferP9usbd_xferP9usbd_pipetjPvPjPKc
  -Wl,--wrap=_Z15usbd_do_requestP11usbd_deviceP20usb_device_request_tPv
  -Wl,--wrap=_Z21usbd_do_request_flagsP11usbd_deviceP20usb_device_request_tPvtPij)
add_dependencies(kernel_host_tests ulpt_host_tests)
include(${CMAKE_CURRENT_LIST_DIR}/umass_scsipi_tests.cmake)  # kernel.umass.scsipi_*
# The SCSI-over-USB scanner adapter on the fake controller (kernel.usscanner.*).
kernel_host_program(usscanner_host_tests kernel.usscanner
  "${HOST_KERNEL_SOURCES};${USB_HOST_SOURCES};${CMAKE_SOURCE_DIR}/dev/usb/usscanner.cpp"
  dev/usb/tests/usb_fake_hc.cpp dev/usb/tests/usb_host_dma.cpp dev/usb/tests/usb_test_tree.cpp
  dev/usb/tests/usscanner_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_link_options(usscanner_host_tests PRIVATE -Wl,--wrap=kthread_create -Wl,--wrap=scsipi_done)
add_dependencies(kernel_host_tests usscanner_host_tests)
# The ISD-ATA layer of USB mass storage over a recording wire (kernel.umass.isdata*).
kernel_host_program(umass_isdata_host_tests kernel.umass "${HOST_KERNEL_SOURCES};${USB_HOST_SOURCES}"
  dev/usb/tests/usb_fake_hc.cpp dev/usb/tests/usb_host_dma.cpp dev/usb/tests/usb_test_tree.cpp
  dev/usb/tests/umass_isdata_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_link_options(umass_isdata_host_tests PRIVATE -Wl,--wrap=kthread_create)
add_dependencies(kernel_host_tests umass_isdata_host_tests)
# USB mass storage's attach and both transports on the fake controller.
kernel_host_program(umass_host_tests kernel.umass "${HOST_KERNEL_SOURCES};${USB_HOST_SOURCES}"
  dev/usb/tests/usb_fake_hc.cpp dev/usb/tests/usb_host_dma.cpp dev/usb/tests/usb_test_tree.cpp
  dev/usb/tests/umass_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_link_options(umass_host_tests PRIVATE -Wl,--wrap=kthread_create)
add_dependencies(kernel_host_tests umass_host_tests)
# USB audio streaming (kernel.uaudio.stream_*): frame, block and ring
# arithmetic.
kernel_host_program(uaudio_stream_host_tests kernel.uaudio "${HOST_KERNEL_SOURCES}"
  dev/usb/tests/uaudio_stream_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
add_dependencies(kernel_host_tests uaudio_stream_host_tests)
# USB audio streams over the emulator's OHCI and audio function
# (kernel.uaudio.stream_* with the harness).
set(UAUDIO_HOST_SOURCES ${UAUDIO_SOURCES} ${AUDIO_CORE_SOURCES})
list(APPEND UAUDIO_HOST_SOURCES ${AUCONV_SOURCES})
list(APPEND UAUDIO_HOST_SOURCES ${AUDIO_PATHS_SOURCES})
list(TRANSFORM UAUDIO_HOST_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
kernel_host_program(uaudio_stream_harness_tests kernel.uaudio
  "${HOST_KERNEL_SOURCES};${USB_HOST_SOURCES};${OHCI_HOST_SOURCES};${UAUDIO_HOST_SOURCES}"
  dev/usb/tests/uaudio_stream_harness_test.cpp
  dev/usb/tests/ohci_model.cpp dev/usb/tests/ohci_model_harness.cpp dev/usb/tests/usb_host_dma.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_link_libraries(uaudio_stream_harness_tests PRIVATE emu_core_san)
target_link_options(uaudio_stream_harness_tests PRIVATE -Wl,--wrap=kthread_create -Wl,--wrap=delay
  -Wl,--wrap=getmicrouptime)
add_dependencies(kernel_host_tests uaudio_stream_harness_tests)
# The USB MIDI driver on the fake controller (kernel.umidi.*), the MIDI
# layer's entries called as the layer would.
set(UMIDI_HOST_SOURCES dev/usb/umidi.cpp dev/usb/umidi_quirks.cpp)
list(TRANSFORM UMIDI_HOST_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
kernel_host_program(umidi_host_tests kernel.umidi "${HOST_KERNEL_SOURCES};${USB_HOST_SOURCES};${UMIDI_HOST_SOURCES}"
  dev/usb/tests/usb_fake_hc.cpp dev/usb/tests/usb_host_dma.cpp dev/usb/tests/usb_test_tree.cpp
  dev/usb/tests/umidi_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_link_options(umidi_host_tests PRIVATE -Wl,--wrap=kthread_create)
add_dependencies(kernel_host_tests umidi_host_tests)
# ---- uaudio: the USB audio driver's descriptor walk and mixer on the fake
# controller (kernel.uaudio.*), through the entries it hands the audio
# stand-in's test double.
kernel_host_program(uaudio_host_tests kernel.uaudio "${HOST_KERNEL_SOURCES};${USB_HOST_SOURCES};${UAUDIO_HOST_SOURCES}"
  dev/usb/tests/usb_fake_hc.cpp dev/usb/tests/usb_host_dma.cpp dev/usb/tests/usb_test_tree.cpp
  dev/usb/tests/uaudio_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_link_options(uaudio_host_tests PRIVATE -Wl,--wrap=kthread_create)
add_dependencies(kernel_host_tests uaudio_host_tests)
# The generic USB device (kernel.ugen.*): its rings, and the driver over
# the emulator's OHCI and test device.
kernel_host_program(ugen_host_tests kernel.ugen
  "${HOST_KERNEL_SOURCES};${USB_HOST_SOURCES};${OHCI_HOST_SOURCES};${CMAKE_SOURCE_DIR}/dev/usb/ugen.cpp"
  dev/usb/tests/ugen_host_test.cpp arch/arm/bootconfig.cpp
  dev/usb/tests/ohci_model.cpp dev/usb/tests/ohci_model_harness.cpp dev/usb/tests/usb_host_dma.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_link_libraries(ugen_host_tests PRIVATE emu_core_san)
target_link_options(ugen_host_tests PRIVATE -Wl,--wrap=kthread_create -Wl,--wrap=delay -Wl,--wrap=getmicrouptime)
add_dependencies(kernel_host_tests ugen_host_tests)
