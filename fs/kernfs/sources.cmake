# Registered beside the code; included from fs/sources.cmake.

# kernfs: the kernel information file system, in the kernel images; host
# programs build KERNFS_SOURCES into programs of their own.
list(APPEND KERNFS_SOURCES
  fs/kernfs/kernfs_subr.cpp
  fs/kernfs/kernfs_vnops.cpp
  fs/kernfs/kernfs_vfsops.cpp)
list(APPEND KERNEL_MD_SOURCES ${KERNFS_SOURCES})
