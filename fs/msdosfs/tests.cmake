# Registered beside the code; included from tests/host/tests.cmake.
# Each layer of the FAT file system registers its own host programs (ctest
# prefix kernel.msdosfs) in its own file under tests/.
foreach(layer fmt fs ops rig crash)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/${layer}.cmake OPTIONAL)
endforeach()
