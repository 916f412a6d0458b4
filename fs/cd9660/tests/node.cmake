# ---- node, vnops: nodes, handles, attributes, reading and block maps of
# ISO 9660 images built by the tests (and by genisoimage for Rock Ridge)
# on the RAM disk, mounted through the mount call.
set(CD9660_VN_SOURCES
  ${FFS_SOURCES} ${CD9660_SOURCES} fs/cd9660/tests/cd9660_vn_env.cpp
  ufs/tests/ramdisk.cpp ufs/tests/ffs_host_env.cpp ufs/tests/ffs_host_pager.cpp tests/host/host_km_heap.cpp
  vfs/vfs_bio.cpp vfs/miscfs/genfs/genfs_io.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
kernel_host_program(cd9660_node_host_tests kernel.cd9660 "${HOST_KERNEL_SOURCES}"
  ${CD9660_VN_SOURCES} fs/cd9660/tests/cd9660_node_host_test.cpp)
