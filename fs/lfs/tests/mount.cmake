# ---- mount: the whole of fs/lfs linked into one host program over the
# image environment (ctest prefix kernel.lfs): superblock choice and
# refusals, the version-1 and buffer-memory rules, statistics, inode
# loading, file handles, the ifile records, the writer thread's limits,
# resize.
include(${CMAKE_CURRENT_LIST_DIR}/lfs_env.cmake)
lfs_host_program(lfs_mount_host_tests fs/lfs/tests/lfs_mount_host_test.cpp)
