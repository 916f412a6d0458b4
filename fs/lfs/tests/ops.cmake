# ---- ops: the cleaner's calls, directory operations, the control
# commands, rename and the file data operations over builder images
# (host program, ctest prefix kernel.lfs).
include(${CMAKE_CURRENT_LIST_DIR}/lfs_env.cmake)
lfs_host_program(lfs_ops_host_tests fs/lfs/tests/lfs_ops_host_test.cpp)
