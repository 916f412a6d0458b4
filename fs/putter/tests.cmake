# Registered beside the code; included from tests/host/tests.cmake.
# The putter device and the puffs message layer over a fake back end and a
# fake mount (ctest prefix kernel.putter); the puffs layers' own programs
# are in fs/puffs/tests.cmake.
kernel_host_program(putter_host_tests kernel.putter "${HOST_KERNEL_SOURCES}"
  fs/putter/putter.cpp fs/puffs/puffs_msgif.cpp fs/puffs/puffs_compat.cpp
  fs/putter/tests/puffs_layout_host_test.cpp fs/putter/tests/putter_host_test.cpp fs/putter/tests/puffs_msgif_host_test.cpp fs/putter/tests/putter_stat_probe.cpp fs/putter/tests/puffs_sop_fake.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
include(${CMAKE_SOURCE_DIR}/fs/puffs/tests.cmake)
