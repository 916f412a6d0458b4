# Registered beside the code; included from tests/host/tests.cmake.
# The network checks' reader of the board's console.
add_test(NAME tools.link_check_console
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/net/link_check_test.py)
