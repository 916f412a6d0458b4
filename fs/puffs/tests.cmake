# Registered beside the code; included from fs/putter/tests.cmake.
# Each puffs layer lists its host tests in its own file under tests/.
foreach(layer vfs vnops attr data compat)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/${layer}.cmake OPTIONAL)
endforeach()
