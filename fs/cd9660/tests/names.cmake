# ---- names: the date forms and the plain and Joliet name rules, on
# their own (no volume).
kernel_host_program(cd9660_names_host_tests kernel.cd9660 "${HOST_KERNEL_SOURCES}"
  fs/cd9660/cd9660_util.cpp fs/cd9660/tests/cd9660_names_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
