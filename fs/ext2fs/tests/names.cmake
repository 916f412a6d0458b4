# ---- names: making, removing and renaming names on mounted images,
# read back with debugfs and checked with e2fsck.
include(${CMAKE_CURRENT_LIST_DIR}/ext2_env.cmake)
ext2_host_program(ext2fs_names_host_tests fs/ext2fs/tests/ext2fs_names_host_test.cpp)
