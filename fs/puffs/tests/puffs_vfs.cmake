# Mounts, nodes and the sop thread (puffs_vfsops.cpp, puffs_node.cpp,
# puffs_sop.cpp).
list(APPEND PUFFS_HOST_TESTS
  fs/puffs/tests/puffs_vfsops_host_test.cpp
  fs/puffs/tests/puffs_node_host_test.cpp
  fs/puffs/tests/puffs_sop_host_test.cpp)
