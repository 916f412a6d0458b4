// The coda file system: mount through an open vcoda channel, root, statvfs, unmount after venus leaves.
