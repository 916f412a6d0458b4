// ext2 logical block allocation.
