# Registered beside the code; included from fs/sources.cmake.

# fdesc: the descriptor file system, in the kernel images; host programs
# build FDESC_SOURCES into programs of their own.
list(APPEND FDESC_SOURCES
  fs/fdesc/fdesc_vfsops.cpp
  fs/fdesc/fdesc_vnops.cpp)
list(APPEND KERNEL_MD_SOURCES ${FDESC_SOURCES})
