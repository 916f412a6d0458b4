# Registered beside the code; included from ufs/sources.cmake.

# mfs: the memory file system, a fast file system on a region of a
# server process's memory.  Kernel images only, as the fast file system;
# host tests build MFS_SOURCES (with FFS_SOURCES) into programs of their own.
list(APPEND MFS_SOURCES
  ufs/mfs/mfs_vfsops.cpp
  ufs/mfs/mfs_vnops.cpp)
list(APPEND KERNEL_MD_SOURCES ${MFS_SOURCES})
