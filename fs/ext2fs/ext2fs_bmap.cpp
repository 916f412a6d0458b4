// ext2 block mapping.
