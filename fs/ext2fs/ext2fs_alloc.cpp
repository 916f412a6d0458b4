// ext2 block and inode allocation.
