# Host image builder, checker and the independent readers: ctest -R ffs_tools
foreach(suite Layouts Faults Readers)
  string(TOLOWER ${suite} name)
  add_test(NAME ffs_tools.${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/ffs/tests/ffs_tools_test.py
            --builder $<TARGET_FILE:mkffsimage_san> --devsw ${CMAKE_SOURCE_DIR}/kern/subr_devsw.cpp ${suite})
  set_tests_properties(ffs_tools.${name} PROPERTIES LABELS ffs_tools)
endforeach()
foreach(img ufs2 ufs1 ufs1old ufs2label)
  add_test(NAME ffs_tools.readers.${img}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/ffs/tests/readers_test.py
            ${FFS_IMAGE_DIR}/${img}.img ${FFS_STANDARD_MANIFEST}
            --devsw ${CMAKE_SOURCE_DIR}/kern/subr_devsw.cpp)
  set_tests_properties(ffs_tools.readers.${img} PROPERTIES LABELS ffs_tools)
endforeach()
add_test(NAME ffs_tools.hidden_files
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/ffs/tests/hidden_files_test.py
          --builder $<TARGET_FILE:mkffsimage_san>)
set_tests_properties(ffs_tools.hidden_files PROPERTIES LABELS ffs_tools)
add_test(NAME ffs_tools.decoders
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/ffs/tests/decoders_test.py
          --builder $<TARGET_FILE:mkffsimage_san>)
set_tests_properties(ffs_tools.decoders PROPERTIES LABELS ffs_tools)
add_test(NAME ffs_tools.whiteouts
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/ffs/tests/whiteout_test.py
          --builder $<TARGET_FILE:mkffsimage_san>)
set_tests_properties(ffs_tools.whiteouts PROPERTIES LABELS ffs_tools)
