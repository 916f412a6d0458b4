// ext2 truncation.
