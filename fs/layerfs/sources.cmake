# Registered beside the code; included from fs/sources.cmake.

# The layer framework and the layer file systems on it (null, overlay,
# umap): in the kernel images; host programs build LAYERFS_SOURCES into
# programs of their own.
list(APPEND LAYERFS_SOURCES
  fs/layerfs/layer_subr.cpp
  fs/layerfs/layer_vnops.cpp
  fs/layerfs/layer_vfsops.cpp
  fs/layerfs/layer_mount.cpp)
include(${CMAKE_SOURCE_DIR}/fs/nullfs/sources.cmake)
include(${CMAKE_SOURCE_DIR}/fs/overlay/sources.cmake)
include(${CMAKE_SOURCE_DIR}/fs/umapfs/sources.cmake)
list(APPEND KERNEL_MD_SOURCES ${LAYERFS_SOURCES})
# Board cases (the ktest suite "layerfs", run with strict caches from
# tests/ktest/tests.cmake).
list(APPEND KERNEL_TARGET_TEST_SOURCES fs/layerfs/tests/layerfs_board_test.cpp)
# The bench (tools/bench-kernel.sh): null over tmpfs beside tmpfs.
list(APPEND KERNEL_BENCH_SOURCES fs/layerfs/tests/layerfs_bench.cpp)
# Overlay and the forced unmount of each layer kind with open files (the
# ktest suite "layer_mounts").
list(APPEND KERNEL_TARGET_TEST_SOURCES fs/layerfs/tests/layer_mounts_board_test.cpp)
# The union of two fast file systems whose upper disk the host reads after
# the halt (the ktest suite "union_peers", fs/layerfs/tests/union_peers_check.py).
list(APPEND KERNEL_TARGET_TEST_SOURCES fs/layerfs/tests/union_peers_board_test.cpp)
# The bench of a lower-only union lookup and stat beside the lower FFS
# (tools/bench-kernel.sh, boot word "union_bench").
list(APPEND KERNEL_TARGET_TEST_SOURCES fs/layerfs/tests/union_bench_board_test.cpp)
