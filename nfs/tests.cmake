# Registered beside the code; included from tests/host/tests.cmake.
# ---- nfs: the NFS client over the scripted server of nfs_host_env.cpp,
# reached through real sockets of a protocol family of the tests' own, on
# host threads and the virtual clock.  Each layer appends its host tests
# to NFS_HOST_TESTS (one line per file).
set(NFS_HOST_TESTS
  nfs/tests/nfs_host_env.cpp
  nfs/tests/nfs_socket_host_test.cpp
  nfs/tests/nfs_request_host_test.cpp
  nfs/tests/nfs_kerb_host_test.cpp
  nfs/tests/nfs_host_mount.cpp
  nfs/tests/nfs_host_vfs.cpp
  nfs/tests/nfs_calls_test_support.cpp
  nfs/tests/nfs_bio_host_test.cpp
  nfs/tests/nfs_rpcs_host_test.cpp
  nfs/tests/nfs_names_host_test.cpp
  nfs/tests/nfs_readdir_host_test.cpp
  nfs/tests/nfs_vfsops_host_test.cpp
  nfs/tests/nfs_kq_host_test.cpp
  nfs/tests/nfs_rename_host_test.cpp
  nfs/tests/nfs_dirplus_host_test.cpp
  nfs/tests/nfs_write_host_test.cpp
  vfs/vfs_bio.cpp
  vfs/miscfs/genfs/genfs_io.cpp
  vfs/tests/wired_km_host.cpp)
kernel_host_program(nfs_host_tests kernel "${HOST_KERNEL_SOURCES}"
  ${NFS_HOST_TESTS}
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests nfs_host_tests)

# ---- The vnode operations and lookup against the scripted server, mounted
# through the mount operation: a program of its own, since its mounts need
# the buffer cache (directory blocks) and the generic page I/O beside the
# kernel sources, with wired kernel memory for the cache's pages.
kernel_host_program(nfs_vnops_host_tests kernel "${HOST_KERNEL_SOURCES}"
  vfs/vfs_bio.cpp vfs/miscfs/genfs/genfs_io.cpp vfs/tests/wired_km_host.cpp
  nfs/tests/nfs_host_env.cpp nfs/tests/nfs_host_vfs.cpp nfs/tests/nfs_vnops_host_test.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests nfs_vnops_host_tests)

# ---- nfsboot: the boot-time RPC client, the diskless boot and BOOTP/DHCP
# over the real socket, UDP and IPv4 layers, on an interface whose wire is
# a scripted peer (nfs/tests/nfsboot_host_env.h).  A test may stand in for
# the configuration exchange (--wrap) to reach the steps after it.
kernel_host_program(nfsboot_host_tests kernel.nfsboot "${HOST_KERNEL_SOURCES}"
  nfs/tests/nfsboot_host_env.cpp
  nfs/tests/nfsboot_host_test.cpp
  nfs/tests/krpc_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(nfsboot_host_tests PRIVATE -Wl,--wrap=nfs_bootdhcp)
add_dependencies(kernel_host_tests nfsboot_host_tests)
