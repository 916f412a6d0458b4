# ---- chan: the vcoda device, coda_call and the marshalling of every
# upcall, with the test acting as venus and doubles of the cnode table,
# name cache and downcall handler (ctest prefix kernel.coda_chan).
# The doubles stand in for the other Coda layers, so those stay out even
# once the Coda sources are among the kernel's.
set(CODA_CHAN_KERNEL ${HOST_KERNEL_SOURCES})
list(FILTER CODA_CHAN_KERNEL EXCLUDE REGEX "/coda/coda_(subr|namecache|vfsops|downcall|vnops[a-z_]*)\\.cpp$")
kernel_host_program(coda_chan_host_tests kernel.coda_chan "${CODA_CHAN_KERNEL}"
  coda/coda_psdev.cpp coda/coda_venus.cpp coda/tests/coda_chan_fakes.cpp coda/tests/coda_chan_host_test.cpp
  ${HOST_SUPPORT_SOURCES})
# The channel under a real mount with the fake venus, in the Coda host
# program (coda/tests/fs.cmake).
list(APPEND CODA_HOST_TESTS coda/tests/coda_psdev_host_test.cpp)
