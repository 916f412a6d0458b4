# The ISO 9660 host environment: the images (cd9660_env.cmake) and its own
# program, every built image mounted and walked against its manifest's
# listing and the peers', once the node and vnode layers are in.
include(${CMAKE_CURRENT_LIST_DIR}/cd9660_env.cmake)
file(STRINGS ${CMAKE_SOURCE_DIR}/fs/cd9660/cd9660_node.cpp CD9660_NODES_IN REGEX "cd9660_loadvnode")
if(CD9660_NODES_IN)
  cd9660_host_program(cd9660_rig_host_tests fs/cd9660/tests/cd9660_rig_host_test.cpp)
endif()
