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
