# Registered beside the code; included from fs/sources.cmake.

# The union file system: nodes, cache and locking (union_subr.cpp);
# copy-up, shadow directories, whiteouts and the directory stack
# (union_copyup.cpp); mount (union_vfsops.cpp); vnode operations on names
# and the vector (union_vnops.cpp) and on files (union_fileops.cpp).
# Host programs build UNION_SOURCES into programs of their own.
list(APPEND UNION_SOURCES
  fs/union/union_subr.cpp
  fs/union/union_copyup.cpp
  fs/union/union_vnops.cpp
  fs/union/union_fileops.cpp
  fs/union/union_vfsops.cpp)
list(APPEND KERNEL_MD_SOURCES ${UNION_SOURCES})
# Board cases (the ktest suites "union" and "union_ffs", run with strict
# caches from tests/ktest/tests.cmake).
list(APPEND KERNEL_TARGET_TEST_SOURCES fs/union/tests/union_board_test.cpp fs/union/tests/union_copyup_board_test.cpp)
