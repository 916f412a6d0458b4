# Host image builder, checker and the independent readers: ctest -R ffs_tools
add_test(NAME ffs_tools.layouts_and_faults
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/ffs/tests/ffs_tools_test.py
          --builder $<TARGET_FILE:mkffsimage> --devsw ${CMAKE_SOURCE_DIR}/kern/subr_devsw.cpp)
foreach(img ufs2 ufs1 ufs1old ufs2label)
  add_test(NAME ffs_tools.readers.${img}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/ffs/tests/readers_test.py
            ${FFS_IMAGE_DIR}/${img}.img ${FFS_STANDARD_MANIFEST}
            --devsw ${CMAKE_SOURCE_DIR}/kern/subr_devsw.cpp)
endforeach()
set_tests_properties(ffs_tools.layouts_and_faults PROPERTIES LABELS ffs_tools)
