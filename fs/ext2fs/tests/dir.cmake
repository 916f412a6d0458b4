# ---- dir: directory blocks as bytes (entry judgement, slot packing).
add_executable(ext2fs_dirblk_host_tests
  ${CMAKE_SOURCE_DIR}/fs/ext2fs/tests/ext2fs_dirblk_host_test.cpp)
target_compile_options(ext2fs_dirblk_host_tests PRIVATE
  -iquote${CMAKE_SOURCE_DIR} -funsigned-char -fno-strict-aliasing
  -O1 -g -Wall -Wextra -Wno-unused-parameter)
target_link_libraries(ext2fs_dirblk_host_tests PRIVATE GTest::gtest GTest::gtest_main)
sorvik_sanitize(ext2fs_dirblk_host_tests)
gtest_discover_tests(ext2fs_dirblk_host_tests TEST_PREFIX kernel.ext2fs. DISCOVERY_MODE PRE_TEST)

# ---- dir: directories on mounted images.  The tree: a sticky directory
# and an open one, each with another user's file; 1000 names of 22 bytes
# and 1000 of 100 (the lookup-order measure); one name of each length
# around the record sizes; an empty directory and one that is not.
include(${CMAKE_SOURCE_DIR}/fs/ext2fs/tests/ext2_env.cmake OPTIONAL RESULT_VARIABLE EXT2_ENV_FOUND)
if(EXT2_ENV_FOUND)
  set(dir_manifest "dir / mode=0755\n")
  string(APPEND dir_manifest "dir /sticky mode=01777 uid=1000 gid=100\n")
  string(APPEND dir_manifest "file /sticky/theirs mode=0644 uid=2000 gid=100 data=\"t\"\n")
  string(APPEND dir_manifest "dir /open mode=0777 uid=1000 gid=100\n")
  string(APPEND dir_manifest "file /open/theirs mode=0644 uid=2000 gid=100 data=\"t\"\n")
  string(APPEND dir_manifest "dir /empty\ndir /notempty\nfile /notempty/x data=\"\"\ndir /names\n")
  foreach(len 1 2 3 4 5 6 7 8 11 12 13 254 255)
    string(REPEAT "n" ${len} nm)
    string(APPEND dir_manifest "file /names/${nm} data=\"\"\n")
  endforeach()
  string(APPEND dir_manifest "dir /many\ndir /long\n")
  string(REPEAT "l" 84 pad)
  foreach(i RANGE 0 999)
    string(LENGTH "000${i}" l)
    math(EXPR cut "${l} - 4")
    string(SUBSTRING "000${i}" ${cut} 4 num)
    string(APPEND dir_manifest "file /many/entry-with-a-name-${num} data=\"\"\n")
    string(APPEND dir_manifest "file /long/long-entry-${num}-${pad} data=\"\"\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/ext2-dir.manifest.new "${dir_manifest}")
  file(COPY_FILE ${CMAKE_BINARY_DIR}/ext2-dir.manifest.new ${CMAKE_BINARY_DIR}/ext2-dir.manifest ONLY_IF_DIFFERENT)
  ext2_image(dir-1k 8M ${CMAKE_BINARY_DIR}/ext2-dir.manifest
    -t ext2 -r 1 -b 1024 -I 128 -N 2560 -O ^resize_inode,^dir_index)
  ext2_image(dir-rev0 8M ${CMAKE_BINARY_DIR}/ext2-dir.manifest -t ext2 -r 0 -b 1024 -N 2560)
  ext2_host_program(ext2fs_dir_host_tests fs/ext2fs/tests/ext2fs_dir_host_test.cpp)
  # Directory blocks read are counted around the buffer cache.
  target_link_options(ext2fs_dir_host_tests PRIVATE -Wl,--wrap=bread)
endif()
