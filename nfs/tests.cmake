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

# ---- The server's request cache, service call and threads, without the
# export lists and the procedure handlers, whose files are left out: the
# program's own stand-ins record what reaches them.
set(NFSD_SVC_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER NFSD_SVC_KERNEL_SOURCES EXCLUDE REGEX
  "/nfs/nfs_(serv|servns|servrw|servdir|gather|export|srvsubs)\\.cpp$")
kernel_host_program(nfsd_svc_host_tests kernel.nfsd "${NFSD_SVC_KERNEL_SOURCES}"
  nfs/tests/nfsd_svc_test_env.cpp
  nfs/tests/nfsrv_cache_host_test.cpp
  nfs/tests/nfssvc_host_test.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests nfsd_svc_host_tests)

# ---- The server's directory procedures over tmpfs mounts exported by
# the export code.
kernel_host_program(nfsd_ns_host_tests kernel.nfsd "${HOST_KERNEL_SOURCES}"
  nfs/tests/nfsd_ns_host_test.cpp ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests nfsd_ns_host_tests)

# ---- The server's procedure frame and attribute procedures over a tmpfs
# root exported by the export lists (nfs/tests/nfsd_serv_test_env.h).
set(NFSD_SERV_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
kernel_host_program(nfsd_serv_host_tests kernel.nfsd "${NFSD_SERV_KERNEL_SOURCES}"
  nfs/tests/nfsd_serv_host_test.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests nfsd_serv_host_tests)

# ---- The server's data path and directory reading over an exported tmpfs
# root.
kernel_host_program(nfsd_rw_host_tests kernel.nfsd "${HOST_KERNEL_SOURCES}"
  nfs/tests/nfsd_rw_host_test.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests nfsd_rw_host_tests)

# ---- The server's export lists, file handles and name lookups over tmpfs
# mounts (vfs/tests/syscalls_test_env.h).
kernel_host_program(nfsd_export_host_tests kernel.nfsd "${HOST_KERNEL_SOURCES}"
  nfs/tests/nfsd_export_host_test.cpp ${HOST_SUPPORT_SOURCES})
add_dependencies(kernel_host_tests nfsd_export_host_tests)

# ---- The server's sockets and request intake over local-domain sockets.
kernel_host_program(nfsd_sock_host_tests kernel.nfsd "${HOST_KERNEL_SOURCES}"
  nfs/tests/nfsd_sock_host_test.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests nfsd_sock_host_tests)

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
