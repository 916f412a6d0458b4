# The ext2 host environment's own program: every built image mounted
# read-only and its tree read back against the source it was made from.
include(${CMAKE_CURRENT_LIST_DIR}/ext2_env.cmake)
ext2_host_program(ext2_rig_host_tests fs/ext2fs/tests/ext2_rig_host_test.cpp)
# The image builder and the readers' check (tools/ext2/): every built
# image passes against its listing, faults fail, labelled disks are read.
add_test(NAME kernel.ext2fs.tools
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/ext2/tests/ext2_tools_test.py --images ${EXT2_IMAGE_DIR})
set_tests_properties(kernel.ext2fs.tools PROPERTIES LABELS kernel TIMEOUT 120)
