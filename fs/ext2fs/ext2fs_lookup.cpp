// ext2 directories: lookup, reading, entering and removing names.
