list(APPEND LAYERFS_SOURCES fs/overlay/overlay_vfsops.cpp)
