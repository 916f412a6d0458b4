# The ISO 9660 host environment: the images (cd9660_env.cmake) and its own
# program, every built image mounted and walked against its manifest's
# listing and the peers', once the node and vnode layers are in.
include(${CMAKE_CURRENT_LIST_DIR}/cd9660_env.cmake)
file(STRINGS ${CMAKE_SOURCE_DIR}/fs/cd9660/cd9660_node.cpp CD9660_NODES_IN REGEX "cd9660_loadvnode")
if(CD9660_NODES_IN)
  cd9660_host_program(cd9660_rig_host_tests fs/cd9660/tests/cd9660_rig_host_test.cpp)
endif()

# The disk images' label fields the readers take their geometry and
# session from (tools/mkdiskimage.py --part ...:FSIZE:FRAG:CPG, --dtype).
add_test(NAME kernel.tools.mkdiskimage_fs_fields
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/tests/mkdiskimage_test.py)
set_tests_properties(kernel.tools.mkdiskimage_fs_fields PROPERTIES LABELS kernel TIMEOUT 60)
