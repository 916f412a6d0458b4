# Registered beside the code; included from fs/putter/tests.cmake.
# ---- puffs: the whole file system over the putter device (ctest prefix
# kernel.puffs), against the fake server of tests/puffs_fake_server.h on a
# real channel.  Each layer lists its tests of this program in its own
# file tests/puffs_<layer>.cmake (appending to PUFFS_HOST_TESTS, one line
# per file); tests/<layer>.cmake are the layers' programs of their own.
set(PUFFS_HOST_TESTS fs/puffs/tests/puffs_fake_server.cpp tests/host/host_km_heap.cpp)
foreach(layer vfs vnops attr data compat)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/puffs_${layer}.cmake OPTIONAL)
endforeach()
kernel_host_program(puffs_host_tests kernel.puffs "${HOST_KERNEL_SOURCES}"
  ${PUTTER_SOURCES} ${PUFFS_SOURCES} ${PUFFS_HOST_TESTS}
  vfs/vfs_bio.cpp vfs/miscfs/genfs/genfs_io.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests puffs_host_tests)
