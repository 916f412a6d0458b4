# Registered beside the code; included from cmake/kernel-sources.cmake.
list(APPEND KERNEL_MI_SOURCES lib/libkern/string.cpp)
list(APPEND KERNEL_MI_SOURCES
  lib/libkern/rb.cpp
  lib/libkern/ptree.cpp
  lib/libkern/cdbr.cpp
  lib/libkern/hash.cpp
  lib/libkern/subr_hash.cpp
  lib/libkern/mtprng.cpp
  lib/libkern/format.cpp
  lib/libkern/strutil.cpp
  lib/libkern/inet.cpp
  lib/libkern/kern_assert.cpp
  lib/libkern/proc_compare.cpp
  lib/libkern/kheapsort.cpp)
list(APPEND KERNEL_MI_SOURCES
  lib/libprop/prop_object.cpp
  lib/libprop/prop_dictionary.cpp
  lib/libprop/prop_array.cpp
  lib/libprop/prop_scalar.cpp
  lib/libprop/ppath.cpp
  lib/libprop/prop_kern.cpp)
list(APPEND KERNEL_MD_SOURCES lib/libkern/string_cabi.cpp)
list(APPEND KERNEL_MD_SOURCES lib/libkern/inet_cabi.cpp)
list(APPEND KERNEL_SHARED_TEST_SOURCES lib/libkern/tests/string_test.cpp)
list(APPEND KERNEL_SHARED_TEST_SOURCES
  lib/libkern/tests/rb_test.cpp
  lib/libkern/tests/ptree_test.cpp
  lib/libkern/tests/cdbr_test.cpp
  lib/libkern/tests/hash_test.cpp
  lib/libkern/tests/mtprng_test.cpp
  lib/libkern/tests/format_test.cpp
  lib/libkern/tests/strutil_test.cpp
  lib/libkern/tests/inet_test.cpp)
list(APPEND KERNEL_SHARED_TEST_SOURCES
  lib/libprop/tests/prop_object_test.cpp
  lib/libprop/tests/prop_xml_test.cpp
  lib/libprop/tests/ppath_test.cpp)
list(APPEND KERNEL_BENCH_SOURCES lib/libprop/tests/prop_bench.cpp)
list(APPEND KERNEL_MI_SOURCES lib/libkern/random.cpp)
list(APPEND HOST_ONLY_TESTS lib/libprop/tests/prop_kern_host_test.cpp)
list(APPEND HOST_ONLY_TESTS
  lib/libkern/tests/rb_host_test.cpp
  lib/libkern/tests/host_support.cpp
  lib/libkern/tests/cdbr_host_test.cpp
  lib/libkern/tests/libkern_host_test.cpp)
