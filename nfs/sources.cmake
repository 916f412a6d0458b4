# Registered beside the code; included from cmake/kernel-sources.cmake.
list(APPEND KERNEL_MI_SOURCES
  nfs/nfs_subs.cpp)
list(APPEND KERNEL_MI_SOURCES nfs/nfs_bio.cpp)
list(APPEND KERNEL_MI_SOURCES nfs/nfs_doio.cpp)
list(APPEND KERNEL_MI_SOURCES nfs/nfs_iod.cpp)
list(APPEND KERNEL_MI_SOURCES nfs/nfs_dircache.cpp)
list(APPEND KERNEL_MI_SOURCES nfs/nfs_commit.cpp)
list(APPEND HOST_ONLY_TESTS nfs/tests/nfs_dircache_host_test.cpp)
