list(APPEND LAYERFS_SOURCES fs/nullfs/null_vfsops.cpp)
