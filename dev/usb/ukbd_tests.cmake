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
# ---- ukbd, ums: the keyboard's and mouse's report decoding over their own
# descriptor walks (kernel.hid.ukbd_*, kernel.hid.ums_*); what they hand the
# keyboard and mouse layers and the power framework is recorded.
kernel_host_program(ukbd_host_tests kernel.hid "${HOST_KERNEL_SOURCES};${USB_HOST_SOURCES}"
  dev/usb/tests/ukbd_host_test.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# (the layers' entry points by their mangled names)
target_link_options(ukbd_host_tests PRIVATE -Wl,--wrap=_Z11wskbd_inputP6deviceji
  -Wl,--wrap=_Z14wskbd_rawinputP6devicePKhi -Wl,--wrap=pmf_event_inject
  -Wl,--wrap=_Z13wsmouse_inputP6devicejiiiij)
add_dependencies(kernel_host_tests ukbd_host_tests)
