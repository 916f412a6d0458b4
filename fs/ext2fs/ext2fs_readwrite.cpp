// ext2 file read and write.
