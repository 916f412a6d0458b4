# The readers' check of the Amiga file system: the images of
# fs/adosfs/tests/adosfs_env.cmake, mounted through its environment
# (fs/adosfs/tests/adosfs_host_env.h) and walked against the listing of
# their manifest, unadf's and tools/adf/adfcheck.py's.
include(${CMAKE_CURRENT_LIST_DIR}/adosfs_env.cmake)
adosfs_host_program(adosfs_rig_host_tests fs/adosfs/tests/adosfs_rig_host_test.cpp)

# The independent checker (tools/adf/adfcheck.py, written from the format
# apart from the image builder): every image passes and lists as its
# manifest, every spoiling of its table is found.
add_test(NAME adf_tools.adfcheck
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/adf/tests/adfcheck_test.py --images ${ADOSFS_IMAGE_DIR})
set_tests_properties(adf_tools.adfcheck PROPERTIES LABELS kernel TIMEOUT 120)
