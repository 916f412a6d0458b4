# Registered beside the code; included from fs/putter/sources.cmake.

# puffs: file systems served from user space over putter channels.  Not yet
# in the kernel images; host programs build PUFFS_SOURCES (with
# PUTTER_SOURCES) into programs of their own.  Each file's owner adds its
# own lines.
list(APPEND PUFFS_SOURCES
  # message layer and the old layout
  fs/puffs/puffs_msgif.cpp
  fs/puffs/puffs_compat.cpp
  # mount, nodes, the sop thread
  fs/puffs/puffs_vfsops.cpp
  fs/puffs/puffs_node.cpp
  fs/puffs/puffs_sop.cpp
  # vnode operations
  fs/puffs/puffs_vnops.cpp
  fs/puffs/puffs_vnops_attr.cpp
  fs/puffs/puffs_vnops_data.cpp)
