# ---- lookup: name lookup and listing over built directories (node.cmake
# gives the sources).
kernel_host_program(cd9660_lookup_host_tests kernel.cd9660 "${HOST_KERNEL_SOURCES}"
  ${CD9660_VN_SOURCES} fs/cd9660/tests/cd9660_lookup_host_test.cpp)
