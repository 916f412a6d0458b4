# Registered beside the code; included from tests/host/tests.cmake.
# The process file system in one host program (ctest prefix
# kernel.procfs) over the vnode layer and the host's process table.
list(APPEND PROCFS_HOST_TESTS
  fs/procfs/tests/procfs_host_test.cpp
  fs/procfs/tests/procfs_proc_host_test.cpp
  fs/procfs/tests/procfs_linux_host_test.cpp)
kernel_host_program(procfs_host_tests kernel.procfs "${HOST_KERNEL_SOURCES}" ${PROCFS_SOURCES}
  ${PROCFS_HOST_TESTS} ${HOST_SUPPORT_SOURCES})
# The parser of the Linux process files: first on the host's own /proc
# (Linux as an independent producer), then against board-layout trees,
# whole and spoilt.
add_test(NAME tools.procfs_linux_check_host_proc
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/procfs-linux-check.py --root /proc)
add_test(NAME tools.procfs_linux_check
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/tests/procfs_linux_check_test.py)
