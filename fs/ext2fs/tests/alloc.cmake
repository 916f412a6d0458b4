# Allocation, block mapping and truncation of ext2
# (fs/ext2fs/tests/ext2_alloc_host_test.cpp); onegroup is a single 1 KiB
# group the tests fill.
include(${CMAKE_CURRENT_LIST_DIR}/ext2_env.cmake)
ext2_image(onegroup 1M ${CMAKE_CURRENT_LIST_DIR}/ext2_alloc.manifest -t ext2 -b 1024)
ext2_host_program(ext2_alloc_host_tests fs/ext2fs/tests/ext2_alloc_host_test.cpp)
