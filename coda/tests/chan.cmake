# ---- chan: the vcoda device, coda_call and the marshalling of every
# upcall, with the test acting as venus and doubles of the cnode table,
# name cache and downcall handler (ctest prefix kernel.coda_chan).
kernel_host_program(coda_chan_host_tests kernel.coda_chan "${HOST_KERNEL_SOURCES}"
  coda/coda_psdev.cpp coda/coda_venus.cpp coda/tests/coda_chan_fakes.cpp coda/tests/coda_chan_host_test.cpp
  ${HOST_SUPPORT_SOURCES})
# The channel under a real mount with the fake venus, in the Coda host
# program (coda/tests/fs.cmake).
list(APPEND CODA_HOST_TESTS coda/tests/coda_psdev_host_test.cpp)
