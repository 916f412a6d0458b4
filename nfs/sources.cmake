# Registered beside the code; included from cmake/kernel-sources.cmake.
list(APPEND KERNEL_MI_SOURCES
  nfs/nfs_subs.cpp
  nfs/nfs_callsubs.cpp
  nfs/nfs_rpcs.cpp
  nfs/nfs_socket.cpp
  nfs/nfs_request.cpp
  nfs/nfs_kerb.cpp
  nfs/nfs_xdr.cpp
  nfs/nfs_srvmsg.cpp
  nfs/nfs_create.cpp
  nfs/nfs_remove.cpp
  nfs/nfs_readdir.cpp
  nfs/nfs_setattr.cpp)
list(APPEND HOST_ONLY_TESTS
  nfs/tests/nfs_rpc_host_test.cpp
  nfs/tests/nfs_xdr_host_test.cpp)
list(APPEND KERNEL_MI_SOURCES nfs/nfs_vfsops.cpp)
list(APPEND KERNEL_MI_SOURCES nfs/nfs_boot_standin.cpp)
list(APPEND KERNEL_MI_SOURCES nfs/nfs_vnops.cpp)
list(APPEND KERNEL_MI_SOURCES nfs/nfs_lookup.cpp)
list(APPEND KERNEL_BENCH_SOURCES nfs/tests/nfs_bench.cpp)
list(APPEND KERNEL_MI_SOURCES nfs/nfs_bio.cpp)
list(APPEND KERNEL_MI_SOURCES nfs/nfs_doio.cpp)
list(APPEND KERNEL_MI_SOURCES nfs/nfs_iod.cpp)
list(APPEND KERNEL_MI_SOURCES nfs/nfs_dircache.cpp)
list(APPEND KERNEL_MI_SOURCES nfs/nfs_commit.cpp)
list(APPEND HOST_ONLY_TESTS nfs/tests/nfs_dircache_host_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES nfs/tests/nfs_type_setup.cpp nfs/tests/nfs_vfsops_board_test.cpp)
list(APPEND KERNEL_MI_SOURCES nfs/nfs_attr.cpp)
list(APPEND KERNEL_MI_SOURCES nfs/nfs_node.cpp)
list(APPEND KERNEL_MI_SOURCES nfs/nfs_kq.cpp)
list(APPEND HOST_ONLY_TESTS nfs/tests/nfs_node_host_test.cpp)
list(APPEND KERNEL_BENCH_SOURCES nfs/tests/nfs_attr_bench.cpp)
list(APPEND KERNEL_MI_SOURCES nfs/nfsrv_socket.cpp)
list(APPEND KERNEL_MI_SOURCES nfs/nfs_servrw.cpp)
list(APPEND KERNEL_MI_SOURCES nfs/nfs_gather.cpp)
list(APPEND KERNEL_MI_SOURCES nfs/nfs_servdir.cpp)
list(APPEND KERNEL_MI_SOURCES nfs/nfs_serv.cpp)
list(APPEND KERNEL_MI_SOURCES nfs/nfs_servns.cpp)
list(APPEND KERNEL_BENCH_SOURCES nfs/tests/nfsd_serv_bench.cpp)
list(APPEND KERNEL_BENCH_SOURCES nfs/tests/nfsd_rw_bench.cpp)
list(APPEND KERNEL_MI_SOURCES nfs/nfs_export.cpp)
list(APPEND KERNEL_MI_SOURCES nfs/nfs_srvsubs.cpp)
