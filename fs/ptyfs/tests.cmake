# Registered beside the code; included from tests/host/tests.cmake.
# ptyfs in one host program (ctest prefix kernel.ptyfs) over the vnode
# layer and the pty driver.
kernel_host_program(ptyfs_host_tests kernel.ptyfs "${HOST_KERNEL_SOURCES}" ${PTYFS_SOURCES} ${PROCFS_COMMON_SOURCES}
  fs/ptyfs/tests/ptyfs_host_test.cpp kern/tests/tty_test_support.cpp ${IPC_HOST_SUPPORT})
