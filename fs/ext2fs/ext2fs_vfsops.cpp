// Mounting ext2 volumes and keeping their superblock and descriptors.
