# Registered beside the code; included from tests/host/tests.cmake.
# Host tests of the older-release calls (CTest prefix kernel.compat).
# ---- time: the old time records and the calls that take them, with the
# current bodies they hand over to wrapped at link time.
kernel_host_program(compat_time_host_tests kernel.compat "${HOST_KERNEL_SOURCES}"
  compat/tests/kern_time_compat_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(compat_time_host_tests PRIVATE
  -Wl,--wrap=do_sys_wait -Wl,--wrap=selcommon -Wl,--wrap=aio_suspend1 -Wl,--wrap=lwp_park -Wl,--wrap=lwp_unpark)
