// The memory file system's device vnode operations.
