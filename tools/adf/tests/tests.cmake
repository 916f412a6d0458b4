# The Amiga image builder against unadf: ctest -R adf_tools
add_test(NAME adf_tools.mkadfimage
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/adf/tests/mkadfimage_test.py)
set_tests_properties(adf_tools.mkadfimage PROPERTIES LABELS adf_tools)
