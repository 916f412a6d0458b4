# Registered beside the code; included from fs/sources.cmake.

# putter: the transport device of the user-space file systems.  Not yet in
# the kernel images; host programs build PUTTER_SOURCES into programs of
# their own.
list(APPEND PUTTER_SOURCES
  fs/putter/putter.cpp)
include(${CMAKE_SOURCE_DIR}/fs/puffs/sources.cmake)
# In the kernel images: the putter device, then puffs over it.
list(APPEND KERNEL_MD_SOURCES ${PUTTER_SOURCES} ${PUFFS_SOURCES})
