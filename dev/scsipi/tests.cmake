# Registered beside the code; included from tests/host/tests.cmake.
# ---- scsipi: the SCSI/ATAPI midlayer over a scripted host adapter, with
# host threads for the completion thread and sleeping issuers.
kernel_host_program(scsipi_host_tests kernel.scsipi "${HOST_KERNEL_SOURCES}"
  dev/scsipi/tests/scsipi_host_test.cpp
  kern/tests/kern_auth_console.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests scsipi_host_tests)
# ---- scsibus, atapibus: the buses' probes, quirk tables and attach lines,
# the control device and the user pass-through, over the target adapter.
kernel_host_program(scsibus_host_tests kernel.scsipi "${HOST_KERNEL_SOURCES}"
  dev/scsipi/tests/scsibus_host_test.cpp
  kern/tests/kern_auth_console.cpp
  ${SCSI_TARGET_ADAPTER_SOURCES}
  ${IPC_HOST_SUPPORT})
scsi_target_adapter_link(scsibus_host_tests)
add_dependencies(kernel_host_tests scsibus_host_tests)
# ---- st, uk: the tape driver over the target adapter's tape unit, and the
# unknown-device driver.
kernel_host_program(st_host_tests kernel.st "${HOST_KERNEL_SOURCES}"
  dev/scsipi/tests/st_host_test.cpp
  kern/tests/kern_auth_console.cpp
  ${SCSI_TARGET_ADAPTER_SOURCES}
  ${IPC_HOST_SUPPORT})
scsi_target_adapter_link(st_host_tests)
add_dependencies(kernel_host_tests st_host_tests)
