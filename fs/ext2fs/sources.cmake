# Registered beside the code; included from fs/sources.cmake.

# ext2fs: the second-extended file system over the UFS inode layer.  Like
# the fast file system it goes through the buffer cache, so it is built
# into the kernel images only; host tests build EXT2FS_SOURCES (with
# FFS_SOURCES) into programs of their own.
list(APPEND EXT2FS_SOURCES
  fs/ext2fs/ext2fs_format.cpp
  fs/ext2fs/ext2fs_vfsops.cpp
  fs/ext2fs/ext2fs_node.cpp
  fs/ext2fs/ext2fs_alloc.cpp
  fs/ext2fs/ext2fs_bmap.cpp
  fs/ext2fs/ext2fs_balloc.cpp
  fs/ext2fs/ext2fs_truncate.cpp
  fs/ext2fs/ext2fs_lookup.cpp
  fs/ext2fs/ext2fs_vnops.cpp
  fs/ext2fs/ext2fs_readwrite.cpp
  fs/ext2fs/ext2fs_nameops.cpp
  fs/ext2fs/ext2fs_rename.cpp)
list(APPEND KERNEL_MD_SOURCES ${EXT2FS_SOURCES})
# Board cases of each layer, in the test kernel (fs/ext2fs/tests/<layer>.sources.cmake).
foreach(layer spine alloc dir vnops names rig crash)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/${layer}.sources.cmake OPTIONAL)
endforeach()
