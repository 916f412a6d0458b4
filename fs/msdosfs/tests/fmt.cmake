# ---- fmt: boot-sector checks, name and time conversion (host programs,
# ctest prefix kernel.msdosfs).
kernel_host_program(msdosfs_fmt_host_tests kernel.msdosfs "${HOST_KERNEL_SOURCES}"
  ${FFS_SOURCES} ${MSDOSFS_SOURCES} fs/msdosfs/tests/msdosfs_fmt_host_test.cpp
  vfs/vfs_bio.cpp vfs/miscfs/genfs/genfs_io.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)

# ---- the cluster layer on mkfs.fat volumes filled by mtools, over the RAM
# disk and the real buffer cache; fsck.fat checks what it wrote.
kernel_host_program(msdosfs_fat_host_tests kernel.msdosfs "${HOST_KERNEL_SOURCES}"
  ${FFS_SOURCES} ${MSDOSFS_SOURCES} fs/msdosfs/tests/msdosfs_fat_host_test.cpp
  ufs/tests/ramdisk.cpp ufs/tests/ffs_host_env.cpp ufs/tests/ffs_host_pager.cpp tests/host/host_km_heap.cpp
  vfs/vfs_bio.cpp vfs/miscfs/genfs/genfs_io.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)

# ---- the FAT copies through the real mount, on the built images.
include(${CMAKE_CURRENT_LIST_DIR}/msdosfs_env.cmake)
msdosfs_host_program(msdosfs_fatmount_host_tests fs/msdosfs/tests/msdosfs_fatmount_host_test.cpp)
