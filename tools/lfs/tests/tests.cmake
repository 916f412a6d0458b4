# The log-structured image builder, read back from the on-disk format: ctest -R lfs_tools
foreach(suite Layouts Faults)
  string(TOLOWER ${suite} name)
  add_test(NAME lfs_tools.${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/lfs/tests/mklfsimage_test.py
            --builder ${CMAKE_SOURCE_DIR}/tools/lfs/mklfsimage
            --devsw ${CMAKE_SOURCE_DIR}/kern/subr_devsw.cpp ${suite})
  set_tests_properties(lfs_tools.${name} PROPERTIES LABELS lfs_tools)
endforeach()
add_test(NAME lfs_tools.built_images
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/lfs/tests/mklfsimage_test.py
          --builder ${CMAKE_SOURCE_DIR}/tools/lfs/mklfsimage
          --devsw ${CMAKE_SOURCE_DIR}/kern/subr_devsw.cpp --images ${LFS_IMAGE_DIR} BuiltImages)
set_tests_properties(lfs_tools.built_images PROPERTIES LABELS lfs_tools)
# The judge of the cleaner's board run, on consoles written by its test.
add_test(NAME lfs_tools.clean_judge
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/fs/lfs/tests/lfs_clean_board_check_test.py)
set_tests_properties(lfs_tools.clean_judge PROPERTIES LABELS lfs_tools)
# The cleaner's segment reader (tests/user/lfs_cleaner.c) built for the host
# over stand-ins of the board runtime, held against the reader of the log.
add_executable(lfs_cleaner_walk ${CMAKE_SOURCE_DIR}/tools/lfs/tests/cleaner_walk.c)
target_compile_options(lfs_cleaner_walk PRIVATE -std=gnu11 -Wall -Wextra -Werror
  -iquote${CMAKE_SOURCE_DIR}/tools/lfs/tests/cleaner_shim)
add_test(NAME lfs_tools.cleaner_walk
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/lfs/tests/mklfsimage_test.py
          --builder ${CMAKE_SOURCE_DIR}/tools/lfs/mklfsimage --devsw ${CMAKE_SOURCE_DIR}/kern/subr_devsw.cpp
          --cleaner-walk $<TARGET_FILE:lfs_cleaner_walk> CleanerWalk)
set_tests_properties(lfs_tools.cleaner_walk PROPERTIES LABELS lfs_tools)
