# The environment's own program: every built image read by the checker as
# the tree its manifest gives, mounted and walked the same, and left clean
# by what the kernel writes.
include(${CMAKE_CURRENT_LIST_DIR}/lfs_env.cmake)
lfs_host_program(lfs_rig_host_tests fs/lfs/tests/lfs_rig_host_test.cpp)
