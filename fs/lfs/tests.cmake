# Registered beside the code; included from tests/host/tests.cmake.
# Each layer of the log-structured file system registers its own host
# programs (ctest prefix kernel.lfs) in its own file under tests/.
foreach(layer fmt mount seg lock inode ulfs ops rig crash)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/${layer}.cmake OPTIONAL)
endforeach()
