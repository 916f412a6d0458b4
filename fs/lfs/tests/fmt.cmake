# ---- fmt: checksums, address arithmetic, record placement and the
# superblock field checks (host program, ctest prefix kernel.lfs).  The
# test includes every fs/lfs header, so they are compiled on the host too.
kernel_host_program(lfs_fmt_host_tests kernel.lfs "${HOST_KERNEL_SOURCES}"
  fs/lfs/lfs_cksum.cpp fs/lfs/lfs_format.cpp fs/lfs/lfs_sumfmt.cpp fs/lfs/tests/lfs_fmt_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
