# Registered beside the code; included from tests/host/tests.cmake.
# Host tests of the older-release calls (CTest prefix kernel.compat).
# ---- vfs: old file status, statistics, directory reads and handles
# The offset report is the test's own: it records the directory and caller.
set(COMPAT_VFS_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(REMOVE_ITEM COMPAT_VFS_KERNEL_SOURCES ${CMAKE_SOURCE_DIR}/compat/common/compat_util.cpp)
kernel_host_program(compat_vfs_host_tests kernel.compat.vfs "${COMPAT_VFS_KERNEL_SOURCES}"
  compat/tests/vfs_compat_host_test.cpp compat/tests/vfs_compat_stat_support.cpp
  compat/common/vfs_compat_quota.cpp ufs/ufs/ufs_quota.cpp ${HOST_SUPPORT_SOURCES})
