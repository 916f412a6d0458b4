# Registered beside the code; included from tests/host/tests.cmake.
# Host tests of the older-release calls (CTest prefix kernel.compat).
# ---- The old signal calls over hand-made processes (the real signal
# bodies, pending sets and dispatch, as kern_sig_host_tests has them).
kernel_host_program(compat_sig_host_tests kernel.compat.sig "${HOST_SIG_KERNEL_SOURCES}"
  compat/tests/kern_sig_compat_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
