// Name-space operations: lookup, create, remove, link, rename, mkdir, rmdir, symlink, readlink.
