# Registered beside the code; included from tests/host/tests.cmake.
# The shared routines need nothing of the kernel, so their program is
# built from them alone (ctest prefix kernel.adosfs).
add_executable(adosfs_subr_host_tests ${CMAKE_SOURCE_DIR}/fs/adosfs/tests/adosfs_subr_host_test.cpp
               ${CMAKE_SOURCE_DIR}/fs/adosfs/adosfs_subr.cpp)
target_include_directories(adosfs_subr_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/host)
target_compile_definitions(adosfs_subr_host_tests PRIVATE ${KERNEL_HOST_PROGRAM_DEFINITIONS})
target_compile_options(adosfs_subr_host_tests PRIVATE ${KERNEL_HOST_PROGRAM_OPTIONS})
target_link_libraries(adosfs_subr_host_tests PRIVATE GTest::gtest_main)
sorvik_sanitize(adosfs_subr_host_tests)
gtest_discover_tests(adosfs_subr_host_tests TEST_PREFIX kernel.adosfs. DISCOVERY_MODE PRE_TEST)

include(${CMAKE_SOURCE_DIR}/tools/adf/tests/tests.cmake)
# Host programs over the mount, each layer in its own file under tests/.
foreach(layer rig mount vnops)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/${layer}.cmake OPTIONAL)
endforeach()
