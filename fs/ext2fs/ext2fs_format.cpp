// The ext2 on-disk format: the superblock check, size and block-count accessors, superblock copies.
