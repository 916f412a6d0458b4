# ---- data: the file-data vnode operations (puffs_vnops_data.cpp), for the
# layer loop of fs/puffs/tests.cmake: a program of their own over the real
# page layer, generic page I/O and buffers, with a message layer and server
# of the test's own in place of the channel (ctest prefix kernel.puffs_data),
# and their rows in the puffs program over the fake server.
kernel_host_program(puffs_data_host_tests kernel.puffs_data "${HOST_KERNEL_SOURCES}"
  fs/puffs/puffs_vnops_data.cpp fs/puffs/tests/puffs_data_host_test.cpp tests/host/host_km_heap.cpp
  vfs/vfs_bio.cpp vfs/miscfs/genfs/genfs_io.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# Rows through the whole stack, in the integrated program.
list(APPEND PUFFS_HOST_TESTS fs/puffs/tests/puffs_data_server_host_test.cpp)
