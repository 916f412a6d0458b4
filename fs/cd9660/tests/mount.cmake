# ---- mount: volumes made by the tests on the RAM disk, mounted through
# the mount call (ufs/tests/ffs_host_env.h for the device and /mnt).
kernel_host_program(cd9660_mount_host_tests kernel.cd9660 "${HOST_KERNEL_SOURCES}"
  ${FFS_SOURCES} ${CD9660_SOURCES} fs/cd9660/tests/cd9660_mount_host_test.cpp
  ufs/tests/ramdisk.cpp ufs/tests/ffs_host_env.cpp ufs/tests/ffs_host_pager.cpp tests/host/host_km_heap.cpp
  vfs/vfs_bio.cpp vfs/miscfs/genfs/genfs_io.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
