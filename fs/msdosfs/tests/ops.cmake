# ---- ops: directories, file operations and the name space on the built
# images (host program, ctest prefix kernel.msdosfs).
include(${CMAKE_CURRENT_LIST_DIR}/msdosfs_env.cmake)
msdosfs_host_program(msdosfs_ops_host_tests fs/msdosfs/tests/msdosfs_ops_host_test.cpp)
