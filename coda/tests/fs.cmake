# ---- The Coda client's host program (ctest prefix kernel.coda): all of
# coda/ over the FFS environment (containers live on FFS images in RAM
# disks), with the fake venus of coda/tests/coda_host_env.h answering
# upcalls over the real vcoda channel.  Each layer appends its test files
# to CODA_HOST_TESTS in its own cmake file (chan, fs, ops); the program is
# made once all three are read.
include(${CMAKE_SOURCE_DIR}/fs/tests/fsimg_env.cmake)
list(APPEND CODA_HOST_TESTS
  coda/tests/coda_host_env.cpp
  coda/tests/coda_namecache_host_test.cpp
  coda/tests/coda_subr_host_test.cpp
  coda/tests/coda_vfsops_host_test.cpp
  coda/tests/coda_downcall_host_test.cpp)
function(coda_host_program)
  fsimg_host_program(coda_host_tests kernel.coda ${CODA_SOURCES} ${CODA_HOST_TESTS})
  add_dependencies(kernel_host_tests coda_host_tests)
endfunction()
cmake_language(DEFER CALL coda_host_program)
