# Registered beside the code; included from tests/host/tests.cmake.
# The process file system in one host program (ctest prefix
# kernel.procfs) over the vnode layer and the host's process table.
list(APPEND PROCFS_HOST_TESTS
  fs/procfs/tests/procfs_host_test.cpp
  fs/procfs/tests/procfs_linux_host_test.cpp)
kernel_host_program(procfs_host_tests kernel.procfs "${HOST_KERNEL_SOURCES}" ${PROCFS_SOURCES}
  ${PROCFS_HOST_TESTS} ${HOST_SUPPORT_SOURCES})
