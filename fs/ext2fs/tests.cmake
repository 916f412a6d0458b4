# Registered beside the code; included from tests/host/tests.cmake.
# Each layer of ext2 registers its own host programs (ctest prefix
# kernel.ext2fs, suites Ext2...) in its own file under tests/.
foreach(layer spine alloc dir vnops names rig crash)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/${layer}.cmake OPTIONAL)
endforeach()
