# Registered beside the code; included from fs/sources.cmake.

# lfs: the log-structured file system and its inode layer (ulfs_*), in the
# kernel images; host programs build LFS_SOURCES into programs of their own.
# Each file's owner adds its own lines.
list(APPEND LFS_SOURCES
  # on-disk formats and checksums
  fs/lfs/lfs_cksum.cpp
  fs/lfs/lfs_format.cpp
  fs/lfs/lfs_sumfmt.cpp
  fs/lfs/lfs_ifile.cpp
  # mounting, the writer daemon
  fs/lfs/lfs_vfsops.cpp
  fs/lfs/lfs_mountfs.cpp
  fs/lfs/lfs_vget.cpp
  fs/lfs/lfs_writer.cpp
  fs/lfs/lfs_resize.cpp
  # segment writer and partial-segment output
  fs/lfs/lfs_segment.cpp
  fs/lfs/lfs_gather.cpp
  fs/lfs/lfs_writeseg.cpp
  # segment lock, reservations, pages
  fs/lfs/lfs_subr.cpp
  fs/lfs/lfs_bio.cpp
  fs/lfs/lfs_pages.cpp
  # inodes and blocks
  fs/lfs/lfs_alloc.cpp
  fs/lfs/lfs_inode.cpp
  fs/lfs/lfs_balloc.cpp
  # the inode layer
  fs/lfs/ulfs_bmap.cpp
  fs/lfs/ulfs_ihash.cpp
  fs/lfs/ulfs_inode.cpp
  fs/lfs/ulfs_lookup.cpp
  fs/lfs/ulfs_vnops.cpp
  # cleaner calls, vnode operations, rename
  fs/lfs/lfs_syscalls.cpp
  fs/lfs/lfs_vnops.cpp
  fs/lfs/lfs_fcntl.cpp
  fs/lfs/lfs_vnops_data.cpp
  fs/lfs/lfs_rename.cpp)
list(APPEND KERNEL_MD_SOURCES ${LFS_SOURCES})
# Board cases of each layer, in the test kernel (fs/lfs/tests/<layer>.sources.cmake).
foreach(layer fmt mount seg lock inode ulfs ops rig crash)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/${layer}.sources.cmake OPTIONAL)
endforeach()
