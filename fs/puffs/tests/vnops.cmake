# The vnode operations for names, attributes, open and close, for the layer
# loop of fs/puffs/tests.cmake: their rows in the puffs program over the
# fake server, and a program of their own over stand-in message and node
# layers (ctest prefix kernel.puffsvn) that reaches the cases a server on a
# channel cannot stage.
kernel_host_program(puffs_vnops_host_tests kernel.puffsvn "${HOST_KERNEL_SOURCES}"
  fs/puffs/puffs_vnops.cpp fs/puffs/puffs_vnops_attr.cpp
  fs/puffs/tests/puffs_vnops_fake.cpp fs/puffs/tests/puffs_vnops_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
list(APPEND PUFFS_HOST_TESTS fs/puffs/tests/puffs_vnops_server_host_test.cpp)
