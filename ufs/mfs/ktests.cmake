# Registered beside the code; included from tests/ktest/tests.cmake.
# The memory file system's board tests (ctest prefix ktest.mfs).
include(${CMAKE_CURRENT_LIST_DIR}/tests/mfs.ktests.cmake OPTIONAL)
