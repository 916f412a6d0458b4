# Registered beside the code; included from tests/host/tests.cmake.
add_test(NAME kernel.vt100.pyte_peer
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/display/pyte_peer.py
          --dump $<TARGET_FILE:vt100_dump> --allow ${CMAKE_SOURCE_DIR}/tests/display/pyte_diff.txt)
# vttest (Debian's vttest) on a pseudo-terminal against the emulation's
# host build: its screens recorded under the build directory, its reports
# answered and judged.
add_test(NAME kernel.vt100.vttest_relay
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/display/vttest_relay.py
          --dump $<TARGET_FILE:vt100_dump> --out ${CMAKE_CURRENT_BINARY_DIR}/vttest-screens)
set_tests_properties(kernel.vt100.vttest_relay PROPERTIES TIMEOUT 300 FIXTURES_SETUP vttest_screens)
# The bytes vttest wrote for those screens replayed through pyte as well,
# its screens compared with the emulation's where the relay stopped.
add_test(NAME kernel.vt100.pyte_vttest
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/display/pyte_peer.py
          --dump $<TARGET_FILE:vt100_dump> --allow ${CMAKE_SOURCE_DIR}/tests/display/pyte_diff.txt
          --vttest ${CMAKE_CURRENT_BINARY_DIR}/vttest-screens)
set_tests_properties(kernel.vt100.pyte_vttest PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED vttest_screens)
