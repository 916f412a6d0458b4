# Registered beside the code; included from tests/host/tests.cmake.
# kernfs over the vnode layer (ctest prefix kernel.kernfs).
kernel_host_program(kernfs_host_tests kernel.kernfs "${HOST_KERNEL_SOURCES}" ${KERNFS_SOURCES} ${PROCFS_COMMON_SOURCES}
  fs/kernfs/tests/kernfs_host_test.cpp ${HOST_SUPPORT_SOURCES})
