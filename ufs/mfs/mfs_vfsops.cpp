// The memory file system: mounting a region of a process's memory as a disk.
