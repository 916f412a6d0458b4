# The independent image checker over its own hand-built image: ctest -R lfs_tools
add_test(NAME lfs_tools.check
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/lfs/tests/lfscheck_test.py)
set_tests_properties(lfs_tools.check PROPERTIES LABELS lfs_tools)
