# The independent image checker: over its own hand-built images, and over
# the build-time images against their listings: ctest -R lfs_tools.check
add_test(NAME lfs_tools.check
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/lfs/tests/lfscheck_test.py
          Clean Spoiled Listings RolledDirectoryOperation VersionOne Garbled
          RollForward)
add_test(NAME lfs_tools.check_images
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/lfs/tests/lfscheck_test.py
          --images ${LFS_IMAGE_DIR} BuiltImages BuiltRollForward)
set_tests_properties(lfs_tools.check lfs_tools.check_images PROPERTIES LABELS lfs_tools)
