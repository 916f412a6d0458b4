// ext2 rename.
