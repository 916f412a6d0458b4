# ---- spine: the superblock rules, mounting and the on-disk state,
# statistics, reload, mount arguments, file handles and inode loading on
# the built images (rev0-1k, rev1-2k, sparse10), spoiled by debugfs; the
# size and block-count accessors on inodes of the test's own.  Kernel
# memory is counted around refused mounts (--wrap of the kmem routines).
include(${CMAKE_CURRENT_LIST_DIR}/ext2_env.cmake)
ext2_host_program(ext2fs_mount_host_tests fs/ext2fs/tests/ext2fs_mount_host_test.cpp)
target_link_options(ext2fs_mount_host_tests PRIVATE
  -Wl,--wrap=kmem_alloc -Wl,--wrap=kmem_zalloc -Wl,--wrap=kmem_free)
