// ext2 namespace operations: create, mknod, symlink, mkdir, rmdir, remove, link.
