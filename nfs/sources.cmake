# Registered beside the code; included from cmake/kernel-sources.cmake.
list(APPEND KERNEL_MI_SOURCES
  nfs/nfs_subs.cpp)
list(APPEND KERNEL_MI_SOURCES nfs/nfs_vfsops.cpp)
list(APPEND KERNEL_MI_SOURCES nfs/nfs_boot_standin.cpp)
