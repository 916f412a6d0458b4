// ext2 in-core inodes: loading, time stamps, writing back, last release, reclaim, file handles.
