# Registered beside the code; included from fs/sources.cmake.

# msdosfs: the FAT file system.  It goes through the buffer cache, so it is
# built into the kernel images only; host tests build MSDOSFS_SOURCES into
# programs of their own.  Each file's owner adds its own lines.
list(APPEND MSDOSFS_SOURCES
  # on-disk format, names and times, clusters
  fs/msdosfs/msdosfs_bootsector.cpp
  fs/msdosfs/msdosfs_conv.cpp
  fs/msdosfs/msdosfs_fat.cpp
  # volume and nodes
  fs/msdosfs/msdosfs_vfsops.cpp
  fs/msdosfs/msdosfs_denode.cpp
  # directories, vnode operations, the name space
  fs/msdosfs/msdosfs_lookup.cpp
  fs/msdosfs/msdosfs_vnops.cpp
  fs/msdosfs/msdosfs_rename.cpp)
list(APPEND KERNEL_MD_SOURCES ${MSDOSFS_SOURCES})
# Board cases of each layer, in the test kernel (fs/msdosfs/tests/<layer>.sources.cmake).
foreach(layer fmt fs ops rig crash)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/${layer}.sources.cmake OPTIONAL)
endforeach()
