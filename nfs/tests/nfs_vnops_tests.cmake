# Registered beside the code; included from tests/host/tests.cmake.
# The vnode operations and lookup against the scripted server, mounted
# through the mount operation: a program of its own, since its mounts need
# the buffer cache (directory blocks) and the generic page I/O beside the
# kernel sources, with wired kernel memory for the cache's pages.
kernel_host_program(nfs_vnops_host_tests kernel "${HOST_KERNEL_SOURCES}"
  vfs/vfs_bio.cpp vfs/miscfs/genfs/genfs_io.cpp vfs/tests/wired_km_host.cpp
  nfs/tests/nfs_host_env.cpp nfs/tests/nfs_vnops_host_test.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests nfs_vnops_host_tests)
