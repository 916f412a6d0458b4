# Registered beside the code; included from tests/host/tests.cmake.
# The puffs vnode operations for names, attributes, open and close over
# stand-in message and node layers (ctest prefix kernel.puffsvn); the
# integrated puffs program is fs/puffs/tests.cmake.
kernel_host_program(puffs_vnops_host_tests kernel.puffsvn "${HOST_KERNEL_SOURCES}"
  fs/puffs/puffs_vnops.cpp fs/puffs/puffs_vnops_attr.cpp
  fs/puffs/tests/puffs_vnops_fake.cpp fs/puffs/tests/puffs_vnops_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
