# Registered beside the code; included from tests/ktest/tests.cmake.
# Each part of ext2 registers its own board tests (ctest prefix
# ktest.ext2fs) in its own file under tests/.
foreach(part spine alloc dir vnops names rig crash)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/${part}.ktests.cmake OPTIONAL)
endforeach()
