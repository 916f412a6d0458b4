# ---- mfs: the memory file system over an image in the test's memory,
# with the fast file system, buffer cache and vnode layer of the FFS host
# environment beneath (ufs/tests/ffs_host_env.h).
kernel_host_program(mfs_host_tests kernel.mfs "${HOST_KERNEL_SOURCES}"
  ${MFS_SOURCES} ${FFS_SOURCES} ufs/mfs/tests/mfs_host_test.cpp
  ufs/tests/ramdisk.cpp ufs/tests/ffs_host_env.cpp ufs/tests/ffs_host_pager.cpp tests/host/host_km_heap.cpp
  vfs/vfs_bio.cpp vfs/miscfs/genfs/genfs_io.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_compile_definitions(mfs_host_tests PRIVATE
  FFS_IMAGE_DIR="${CMAKE_BINARY_DIR}/ufs-images" FFS_CHECKER="${CMAKE_SOURCE_DIR}/tools/ffs/ffscheck.py"
  PYTHON3="${Python3_EXECUTABLE}")
if(TARGET ffs-images)
  add_dependencies(mfs_host_tests ffs-images)
endif()
