# Registered beside the code; included from tests/host/tests.cmake.
# Host tests of the older-release calls (CTest prefix kernel.compat).
# The System V control calls of releases 1.4 and 5.0 with the old IPC
# information node, and the old pseudo-terminal, random-source and
# clock-control requests.
kernel_host_program(compat_ipc_host_tests kernel.compat "${HOST_KERNEL_SOURCES}"
  compat/tests/sysv_ipc_compat_host_test.cpp vfs/tests/wired_km_host.cpp
  ${IPC_HOST_SUPPORT})
kernel_host_program(compat_dev_host_tests kernel.compat "${HOST_KERNEL_SOURCES}"
  compat/tests/dev_compat_host_test.cpp
  ${IPC_HOST_SUPPORT})
