# Registered beside the code; included from tests/host/tests.cmake.
# The union file system in one host program (ctest prefix kernel.union)
# over the vnode layer, the vnode tests' file system and tmpfs.
kernel_host_program(union_host_tests kernel.union "${HOST_KERNEL_SOURCES}" ${UNION_SOURCES}
  fs/union/tests/union_host_test.cpp fs/union/tests/union_ops_host_test.cpp vfs/tests/vnode_testfs.cpp
  vfs/vfs_bio.cpp vfs/miscfs/genfs/genfs_io.cpp ${HOST_SUPPORT_SOURCES})
