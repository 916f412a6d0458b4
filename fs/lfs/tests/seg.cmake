# ---- seg: the segment writer's output end on the RAM disk (host program,
# ctest prefix kernel.lfs), over the format layer and the doubles of the
# layers around the writer (fs/lfs/tests/lfs_seg_doubles.cpp).
kernel_host_program(lfs_seg_host_tests kernel.lfs "${HOST_KERNEL_SOURCES}" ${FFS_SOURCES}
  fs/lfs/lfs_cksum.cpp fs/lfs/lfs_format.cpp fs/lfs/lfs_sumfmt.cpp fs/lfs/lfs_ifile.cpp
  fs/lfs/lfs_segment.cpp fs/lfs/lfs_gather.cpp fs/lfs/lfs_writeseg.cpp
  fs/lfs/tests/lfs_seg_doubles.cpp fs/lfs/tests/lfs_seg_host_test.cpp
  ufs/tests/ramdisk.cpp ufs/tests/ffs_host_env.cpp ufs/tests/ffs_host_pager.cpp tests/host/host_km_heap.cpp
  vfs/vfs_bio.cpp vfs/miscfs/genfs/genfs_io.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
