# ---- rrip: the Rock Ridge scan over hand-built records (no volume).
kernel_host_program(cd9660_rrip_host_tests kernel.cd9660 "${HOST_KERNEL_SOURCES}"
  fs/cd9660/cd9660_util.cpp fs/cd9660/cd9660_rrip.cpp fs/cd9660/tests/cd9660_rrip_host_test.cpp
  vfs/vfs_bio.cpp vfs/miscfs/genfs/genfs_io.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
