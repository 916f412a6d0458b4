# ---- dir: directory blocks as bytes (entry judgement, slot packing).
add_executable(ext2fs_dirblk_host_tests
  ${CMAKE_SOURCE_DIR}/fs/ext2fs/tests/ext2fs_dirblk_host_test.cpp)
target_compile_options(ext2fs_dirblk_host_tests PRIVATE
  -iquote${CMAKE_SOURCE_DIR} -funsigned-char -fno-strict-aliasing
  -O1 -g -Wall -Wextra -Wno-unused-parameter)
target_link_libraries(ext2fs_dirblk_host_tests PRIVATE GTest::gtest GTest::gtest_main)
sorvik_sanitize(ext2fs_dirblk_host_tests)
gtest_discover_tests(ext2fs_dirblk_host_tests TEST_PREFIX kernel.ext2fs. DISCOVERY_MODE PRE_TEST)
