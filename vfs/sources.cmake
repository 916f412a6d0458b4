# Registered beside the code; included from cmake/kernel-sources.cmake.
list(APPEND KERNEL_MI_SOURCES
  vfs/vnode_if.cpp
  vfs/vfs_init.cpp
  vfs/vfs_vnode.cpp
  vfs/vfs_mount.cpp
  vfs/vfs_subr.cpp
  vfs/vfs_syncer.cpp
  vfs/vfs_trans.cpp
  vfs/vfs_quotactl.cpp
  vfs/vfs_hooks.cpp
  vfs/vfs_vnops.cpp
  vfs/vfs_dirhash.cpp
  vfs/miscfs/genfs/genfs_vnops.cpp
  vfs/miscfs/genfs/genfs_node.cpp
  vfs/miscfs/genfs/genfs_rename.cpp
  vfs/miscfs/specfs/spec_vnops.cpp
  vfs/miscfs/specfs/spec_rawio.cpp
  vfs/vfs_secmodel.cpp
  vfs/miscfs/fifofs/fifo_vnops.cpp
  vfs/miscfs/deadfs/dead_vnops.cpp)
list(APPEND KERNEL_MI_SOURCES
  vfs/vfs_lookup.cpp
  vfs/vfs_cache.cpp
  vfs/vfs_lockf.cpp
  vfs/vfs_cwd.cpp
  vfs/vfs_getcwd.cpp)
list(APPEND KERNEL_MI_SOURCES
  vfs/vfs_syscalls_mount.cpp
  vfs/vfs_fh.cpp
  vfs/vfs_syscalls.cpp
  vfs/vfs_syscalls_names.cpp
  vfs/vfs_syscalls_attr.cpp
  vfs/vfs_xattr.cpp)
# The buffer cache; the host tests give it a program of its own
# (tests/host/tests.cmake), kernel_host_tests keeping its doubles.
list(APPEND KERNEL_MD_SOURCES vfs/vfs_bio.cpp)
# The generic page I/O, over the buffer cache's nested buffers; its host
# tests share that program's way.
list(APPEND KERNEL_MD_SOURCES vfs/miscfs/genfs/genfs_io.cpp)
list(APPEND KERNEL_SHARED_TEST_SOURCES
  vfs/tests/vnode_testfs.cpp
  vfs/tests/mount_testfs.cpp
  vfs/tests/genfs_testfs.cpp
  vfs/tests/lookup_testfs.cpp
  vfs/tests/vfs_lookup_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES
  vfs/tests/vfs_vnode_board_test.cpp
  vfs/tests/ramdev.cpp
  vfs/tests/ramblk.cpp
  vfs/tests/vfs_bio_board_test.cpp
  vfs/miscfs/specfs/tests/spec_board_test.cpp
  vfs/tests/vfs_syncer_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES
  vfs/tests/vfs_mount_board_test.cpp
  vfs/tests/genfs_board_test.cpp
  vfs/tests/blkfs.cpp
  vfs/tests/genfs_io_test_support.cpp
  vfs/tests/genfs_io_board_test.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES vfs/tests/vfs_lockf_board_test.cpp)
list(APPEND KERNEL_BENCH_SOURCES
  vfs/tests/vnode_bench.cpp
  vfs/tests/ramdev.cpp
  vfs/tests/buf_bench.cpp
  vfs/tests/blkfs.cpp
  vfs/tests/genfs_io_test_support.cpp
  vfs/tests/genfs_io_bench.cpp
  vfs/tests/lookup_bench.cpp
  vfs/tests/lookup_testfs.cpp)
# ---- wapbl: the metadata journal (log records, replay, transactions,
# flush and commit).  Over the buffer cache, so like it in the kernel
# images only; the file system's host tests link it with the cache.
list(APPEND KERNEL_MD_SOURCES vfs/vfs_wapbl.cpp)
list(APPEND HOST_ONLY_TESTS
  vfs/tests/vfs_vnode_host_test.cpp
  vfs/tests/vfs_mount_host_test.cpp
  vfs/tests/genfs_host_test.cpp
  vfs/tests/vfs_vnops_host_test.cpp
  vfs/tests/vnops_stat_probe.cpp
  vfs/tests/vfs_lockf_host_test.cpp)
list(APPEND HOST_ONLY_TESTS vfs/tests/vfs_dirhash_host_test.cpp)
list(APPEND HOST_ONLY_TESTS vfs/tests/vfs_syscalls_names_host_test.cpp vfs/tests/vfs_xattr_host_test.cpp)
list(APPEND HOST_ONLY_TESTS
  vfs/tests/vfs_getcwd_host_test.cpp
  vfs/tests/vfs_lookup_host_test.cpp
  vfs/tests/vfs_syscalls_host_test.cpp
  vfs/tests/syncer_testfs.cpp
  vfs/tests/vfs_syncer_host_test.cpp
  vfs/tests/vfs_trans_host_test.cpp
  vfs/tests/vfs_hooks_host_test.cpp)
