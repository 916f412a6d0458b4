# Registered beside the code; included from tests/host/tests.cmake.
# The memory file system's host programs (ctest prefix kernel.mfs, suites
# Mfs...) are registered in tests/mfs.cmake.
include(${CMAKE_CURRENT_LIST_DIR}/tests/mfs.cmake OPTIONAL)
