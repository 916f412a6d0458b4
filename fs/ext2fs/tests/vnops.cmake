# The attribute operations and file data of ext2 (ext2fs_vnops.cpp,
# ext2fs_readwrite.cpp) on the built images.
include(${CMAKE_CURRENT_LIST_DIR}/ext2_env.cmake)
ext2_host_program(ext2_vnops_host_tests fs/ext2fs/tests/ext2fs_vnops_host_test.cpp)
