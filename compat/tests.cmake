# Registered beside the code; included from tests/host/tests.cmake.
# Host tests of the older-release calls (CTest prefix kernel.compat).
# ---- if: old interface requests, lists and data through the interface
# layer, on interfaces and a protocol of the tests' own.
kernel_host_program(compat_if_host_tests kernel.compat.if "${HOST_KERNEL_SOURCES}"
  compat/tests/if_compat_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_compile_definitions(compat_if_host_tests PRIVATE PYTHON3="${Python3_EXECUTABLE}"
  ROUTE_DECODE="${CMAKE_SOURCE_DIR}/tools/route_decode.py")
