# Registered beside the code; included from cmake/kernel-sources.cmake.
list(APPEND KERNEL_MI_SOURCES
  nfs/nfs_subs.cpp
  nfs/nfs_callsubs.cpp
  nfs/nfs_rpcs.cpp
  nfs/nfs_create.cpp
  nfs/nfs_remove.cpp
  nfs/nfs_readdir.cpp
  nfs/nfs_setattr.cpp)
