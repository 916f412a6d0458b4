# Registered beside the code; included from tests/host/tests.cmake.
add_test(NAME prop.plistlib
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/lib/libprop/tests/prop_plistlib_test.py
          --tool $<TARGET_FILE:prop_peer_tool> --xmllint ${SORVIK_XMLLINT}
          --dir ${CMAKE_CURRENT_BINARY_DIR}/prop_plistlib)
set_tests_properties(prop.plistlib PROPERTIES TIMEOUT 300)
