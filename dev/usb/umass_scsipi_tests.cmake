# USB mass storage behind the SCSI midlayer (kernel.umass.scsipi_*, kernel.umass.quirks_*):
# the adapter over a recording transport on a device of the fake controller.
kernel_host_program(umass_scsipi_host_tests kernel.umass "${HOST_KERNEL_SOURCES};${USB_HOST_SOURCES}"
  dev/usb/tests/umass_scsipi_host_test.cpp
  dev/usb/tests/usb_fake_hc.cpp dev/usb/tests/usb_host_dma.cpp dev/usb/tests/usb_test_tree.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_link_options(umass_scsipi_host_tests PRIVATE -Wl,--wrap=kthread_create)
add_dependencies(kernel_host_tests umass_scsipi_host_tests)
