# Registered beside the code; included from tests/ktest/tests.cmake.
# Each layer of ext2 registers its own board tests (ctest prefix
# ktest.ext2fs) in its own file under tests/.
foreach(layer spine alloc dir vnops names rig crash)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/${layer}.ktests.cmake OPTIONAL)
endforeach()
