# Registered beside the code; included from tests/ktest/tests.cmake.
# Each layer of the FAT file system registers its own board tests (ctest
# prefix ktest.msdosfs) in its own file under tests/.
foreach(layer fmt fs ops rig crash)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/${layer}.ktests.cmake OPTIONAL)
endforeach()
