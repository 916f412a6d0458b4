# ---- ulfs: the inode layer (block map, inode hash, directories, vnode
# operations) over a test file system of in-memory files, with doubles of
# the log-structured layer beneath it (fs/lfs/tests/ulfs_testfs.h); host
# program, ctest prefix kernel.lfs.
kernel_host_program(ulfs_host_tests kernel.lfs "${HOST_KERNEL_SOURCES}"
  fs/lfs/ulfs_bmap.cpp fs/lfs/ulfs_ihash.cpp fs/lfs/ulfs_inode.cpp fs/lfs/ulfs_lookup.cpp fs/lfs/ulfs_vnops.cpp
  vfs/vfs_bio.cpp vfs/tests/wired_km_host.cpp
  fs/lfs/tests/ulfs_testfs.cpp fs/lfs/tests/ulfs_bmap_host_test.cpp fs/lfs/tests/ulfs_dir_host_test.cpp
  fs/lfs/tests/ulfs_vnops_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)

# ---- ulfs on builder images through the real mount (all of fs/lfs, the
# image environment of fs/lfs/tests/lfs_env.cmake), the checker after each
# writing case.  Defined where that environment is part of the tree.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/lfs_env.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/lfs_env.cmake)
  lfs_host_program(ulfs_image_host_tests fs/lfs/tests/ulfs_image_host_test.cpp)
endif()
