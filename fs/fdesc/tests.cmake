# Registered beside the code; included from tests/host/tests.cmake.
# fdesc over the vnode layer and a test process's descriptor table (ctest
# prefix kernel.fdesc).
kernel_host_program(fdesc_host_tests kernel.fdesc "${HOST_KERNEL_SOURCES}" ${FDESC_SOURCES} ${PROCFS_COMMON_SOURCES}
  fs/fdesc/tests/fdesc_host_test.cpp fs/fdesc/tests/fdesc_host_stat.cpp ${HOST_SUPPORT_SOURCES})
