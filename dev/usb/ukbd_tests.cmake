# ---- ukbdmap: the USB keyboard's scan codes and layouts alone
# (kernel.hid.ukbd_map.*), over the PC keyboard's layout table.
add_executable(ukbdmap_host_tests
  ${CMAKE_SOURCE_DIR}/dev/pckbport/wskbdmap_mfii.cpp
  ${CMAKE_SOURCE_DIR}/dev/usb/ukbdmap.cpp
  ${CMAKE_SOURCE_DIR}/dev/usb/tests/ukbdmap_host_test.cpp)
target_include_directories(ukbdmap_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/host)
target_compile_options(ukbdmap_host_tests PRIVATE
  -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -fno-strict-aliasing
  -O1 -g -Wall -Wextra -Wno-unused-parameter)
target_link_libraries(ukbdmap_host_tests PRIVATE GTest::gtest GTest::gtest_main)
sorvik_sanitize(ukbdmap_host_tests)
gtest_discover_tests(ukbdmap_host_tests TEST_PREFIX kernel.hid.ukbd_map. DISCOVERY_MODE PRE_TEST)
add_dependencies(kernel_host_tests ukbdmap_host_tests)
