// ext2 vnode operations and their vectors.
