# Registered beside the code; included from fs/sources.cmake.

# cd9660: read-only ISO 9660 volumes with Joliet and Rock Ridge names.  It
# reads through the buffer cache, so it is built into the kernel images
# only; host tests build CD9660_SOURCES into programs of their own.
list(APPEND CD9660_SOURCES
  fs/cd9660/cd9660_util.cpp
  fs/cd9660/cd9660_rrip.cpp
  fs/cd9660/cd9660_vfsops.cpp
  fs/cd9660/cd9660_node.cpp
  fs/cd9660/cd9660_vnops.cpp
  fs/cd9660/cd9660_lookup.cpp)
list(APPEND KERNEL_MD_SOURCES ${CD9660_SOURCES})
# Board cases of each layer, in the test kernel (fs/cd9660/tests/<layer>.sources.cmake).
foreach(layer bench)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/${layer}.sources.cmake OPTIONAL)
endforeach()
