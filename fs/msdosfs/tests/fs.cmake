# ---- fs: mounting, the volume operations and nodes on images the tests
# build themselves, through the mount call on the FFS host environment's
# RAM disk; fsck.fat -n checks what they write (ctest prefix
# kernel.msdosfs).
kernel_host_program(msdosfs_fs_host_tests kernel.msdosfs "${HOST_KERNEL_SOURCES}"
  ${FFS_SOURCES} ${MSDOSFS_SOURCES} fs/msdosfs/tests/msdosfs_fs_host_test.cpp
  ufs/tests/ramdisk.cpp ufs/tests/ffs_host_env.cpp ufs/tests/ffs_host_pager.cpp tests/host/host_km_heap.cpp
  vfs/vfs_bio.cpp vfs/miscfs/genfs/genfs_io.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
