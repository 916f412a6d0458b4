# Registered beside the code; included from cmake/kernel-sources.cmake.
list(APPEND KERNEL_MI_SOURCES
  nfs/nfs_subs.cpp
  nfs/nfs_xdr.cpp
  nfs/nfs_srvmsg.cpp
  nfs/nfs_socket.cpp
  nfs/nfs_request.cpp
  nfs/nfs_kerb.cpp)
list(APPEND HOST_ONLY_TESTS
  nfs/tests/nfs_rpc_host_test.cpp
  nfs/tests/nfs_xdr_host_test.cpp)
