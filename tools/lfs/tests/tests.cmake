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
