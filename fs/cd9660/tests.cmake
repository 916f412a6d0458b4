# Registered beside the code; included from tests/host/tests.cmake.
# Host programs of the ISO 9660 file system (ctest prefix kernel.cd9660).
foreach(layer names rrip cont rig mount node vnops lookup)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/${layer}.cmake OPTIONAL)
endforeach()
