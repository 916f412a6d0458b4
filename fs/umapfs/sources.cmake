list(APPEND LAYERFS_SOURCES fs/umapfs/umap_subr.cpp fs/umapfs/umap_vnops.cpp fs/umapfs/umap_vfsops.cpp)
