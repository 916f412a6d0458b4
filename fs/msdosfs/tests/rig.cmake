# The FAT host environment: the images (msdosfs_env.cmake) and its own
# program, every built image mounted and walked against its manifest's
# listing and the mtools', once the mount and vnode layers are in.
include(${CMAKE_CURRENT_LIST_DIR}/msdosfs_env.cmake)
file(STRINGS ${CMAKE_SOURCE_DIR}/fs/msdosfs/msdosfs_vfsops.cpp MSDOSFS_MODULE_IN REGEX "modinfo_msdos")
if(MSDOSFS_MODULE_IN)
  msdosfs_host_program(msdosfs_rig_host_tests fs/msdosfs/tests/msdosfs_rig_host_test.cpp)
endif()

# The boot-sector editor the images and checks use (tools/fat/fatfix.py).
add_test(NAME kernel.tools.fatfix COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/fat/tests/fatfix_test.py)
set_tests_properties(kernel.tools.fatfix PROPERTIES LABELS kernel TIMEOUT 60)
