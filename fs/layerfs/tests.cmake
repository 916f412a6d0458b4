# Registered beside the code; included from tests/host/tests.cmake.
# The layer framework, null, overlay and umap in one host program (ctest
# prefix kernel.layerfs) over the vnode layer, the vnode tests' file
# system and tmpfs.
kernel_host_program(layerfs_host_tests kernel.layerfs "${HOST_KERNEL_SOURCES}" ${LAYERFS_SOURCES}
  fs/layerfs/tests/layerfs_host_test.cpp vfs/tests/vnode_testfs.cpp
  vfs/vfs_bio.cpp vfs/miscfs/genfs/genfs_io.cpp ${HOST_SUPPORT_SOURCES})
