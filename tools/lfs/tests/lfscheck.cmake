# The independent image checker: over its own hand-built images, over the
# build-time images against their listings, and over the images the kernel
# wrote in the host rig (its written-files cases run first; the rig must be
# built): ctest -R lfs_tools.check
add_test(NAME lfs_tools.check
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/lfs/tests/lfscheck_test.py
          Clean Spoiled Listings RolledDirectoryOperation VersionOne Garbled
          RollForward)
add_test(NAME lfs_tools.check_images
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/lfs/tests/lfscheck_test.py
          --images ${LFS_IMAGE_DIR} BuiltImages)
add_test(NAME lfs_tools.check_written
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/lfs/tests/lfscheck_test.py
          --rig ${CMAKE_BINARY_DIR}/tests/lfs_rig_host_tests
          --written ${CMAKE_BINARY_DIR}/lfs-written KernelWritten)
set_tests_properties(lfs_tools.check lfs_tools.check_images lfs_tools.check_written
  PROPERTIES LABELS lfs_tools)
