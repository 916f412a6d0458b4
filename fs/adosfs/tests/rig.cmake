# The Amiga host environment's own program: every built image mounted
# read-only and walked against its manifest's listing and unadf's.
include(${CMAKE_CURRENT_LIST_DIR}/adosfs_env.cmake)
adosfs_host_program(adosfs_rig_host_tests fs/adosfs/tests/adosfs_rig_host_test.cpp)
