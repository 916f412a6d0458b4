# Registered beside the code; included from cmake/kernel-sources.cmake.

# ffs
# The fast file system and the UFS layer.  They go through the buffer cache,
# so like the disk stack they are built into the kernel images only; the
# host tests build FFS_SOURCES into programs of their own.
list(APPEND FFS_SOURCES
  ufs/ffs/ffs_subr.cpp
  ufs/ffs/ffs_vnops.cpp
  ufs/ufs/ufs_vinit.cpp)
list(APPEND KERNEL_MD_SOURCES ${FFS_SOURCES})

# ffsmount: mounting and file-system operations, the UFS layer's
# file-system operations.
list(APPEND FFSMOUNT_SOURCES
  ufs/ffs/ffs_vfsops.cpp
  ufs/ufs/ufs_vfsops.cpp)
list(APPEND FFSMOUNT_SOURCES ufs/ufs/ufs_extattr.cpp)
list(APPEND FFS_SOURCES ${FFSMOUNT_SOURCES})
list(APPEND KERNEL_MD_SOURCES ${FFSMOUNT_SOURCES})
# ffswapbl: the journal's place on the disk, its start, stop and replay
# clean-up, and the commit callbacks that apply deferred frees.
list(APPEND FFS_SOURCES ufs/ffs/ffs_wapbl.cpp)
list(APPEND KERNEL_MD_SOURCES ufs/ffs/ffs_wapbl.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES ufs/tests/ffs_wapbl_board_test.cpp)
# ffs: ffsbmap
# Block mapping, logical block allocation, inode update and truncation,
# inactivation and reclaim.
list(APPEND FFS_BMAP_SOURCES
  ufs/ufs/ufs_bmap.cpp
  ufs/ffs/ffs_balloc.cpp
  ufs/ffs/ffs_inode.cpp
  ufs/ufs/ufs_inode.cpp)
list(APPEND FFS_SOURCES ${FFS_BMAP_SOURCES})
list(APPEND KERNEL_MD_SOURCES ${FFS_BMAP_SOURCES})
# ---- ufsvnops: file read, write and sync, the UFS vnode operations.
list(APPEND UFSVNOPS_SOURCES
  ufs/ufs/ufs_readwrite.cpp
  ufs/ffs/ffs_fsync.cpp
  ufs/ufs/ufs_vnops.cpp)
list(APPEND FFS_SOURCES ${UFSVNOPS_SOURCES})
list(APPEND KERNEL_MD_SOURCES ${UFSVNOPS_SOURCES})
# ufsdir: directories, lookup and rename.
list(APPEND UFSDIR_SOURCES
  ufs/ufs/ufs_lookup.cpp
  ufs/ufs/ufs_rename.cpp)
list(APPEND FFS_SOURCES ${UFSDIR_SOURCES})
list(APPEND KERNEL_MD_SOURCES ${UFSDIR_SOURCES})
list(APPEND KERNEL_TARGET_TEST_SOURCES ufs/tests/ufs_dir_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES ufs/tests/ffs_format_board_test.cpp)
# ffs: ffsalloc (maps, allocation, freeing, discard, inodes), and the
# pseudo-random sequence its directory placement spreads with.
list(APPEND FFSALLOC_SOURCES
  ufs/ffs/ffs_tables.cpp
  ufs/ffs/ffs_bitmap.cpp
  ufs/ffs/ffs_alloc.cpp)
list(APPEND FFS_SOURCES ${FFSALLOC_SOURCES})
list(APPEND KERNEL_MD_SOURCES ${FFSALLOC_SOURCES})
list(APPEND KERNEL_TARGET_TEST_SOURCES ufs/tests/ffs_alloc_board_test.cpp)
# ffsperf: the file-system throughput case the benchmark script profiles.
list(APPEND KERNEL_TARGET_TEST_SOURCES ufs/tests/ffs_bench_board_test.cpp)
# ---- extattr: extended attributes through the calls on a UFS1 image on wd0.
list(APPEND KERNEL_TARGET_TEST_SOURCES ufs/tests/ufs_extattr_board_test.cpp)
# ---- quota: disk quotas (shared layer, version-1 files, in-file-system files)
list(APPEND FFS_SOURCES ufs/ufs/ufs_quota.cpp ufs/ufs/ufs_quota1.cpp ufs/ufs/ufs_quota2.cpp)
list(APPEND KERNEL_MD_SOURCES ufs/ufs/ufs_quota.cpp ufs/ufs/ufs_quota1.cpp ufs/ufs/ufs_quota2.cpp)
list(APPEND FFS_SOURCES vfs/vfs_wapbl.cpp)
# ---- snapshot: file-system snapshots (creation, copy-on-write, block
# claims, the per-mount list, mount and unmount).
list(APPEND FFS_SOURCES ufs/ffs/ffs_snapshot.cpp)
list(APPEND KERNEL_MD_SOURCES ufs/ffs/ffs_snapshot.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES ufs/tests/ffs_snapshot_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES ufs/tests/ffs_board_support.cpp)
include(${CMAKE_SOURCE_DIR}/ufs/mfs/sources.cmake)
