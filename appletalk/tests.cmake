# Registered beside the code; included from tests/host/tests.cmake.
# ---- atalk: AppleTalk addresses, AARP and DDP over a recording Ethernet
# interface of the tests' own, with the routing table and lo0.
kernel_host_program(atalk_host_tests kernel "${HOST_KERNEL_SOURCES}"
  appletalk/tests/at_control_host_test.cpp
  appletalk/tests/aarp_ddp_host_test.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests atalk_host_tests)
