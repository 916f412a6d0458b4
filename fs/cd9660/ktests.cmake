# Registered beside the code; included from tests/ktest/tests.cmake.
# Board tests of the ISO 9660 file system (ctest prefix ktest.cd9660).
foreach(layer mount rig bench)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/${layer}.ktests.cmake OPTIONAL)
endforeach()
