# The ext2 host environment's own program: every built image mounted
# read-only and its tree read back against the source it was made from.
include(${CMAKE_CURRENT_LIST_DIR}/ext2_env.cmake)
ext2_host_program(ext2_rig_host_tests fs/ext2fs/tests/ext2_rig_host_test.cpp)
