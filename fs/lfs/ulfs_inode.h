// Inode-layer definitions shared by the block map, the inode hash, the
// directories and the vnode operations.
#pragma once

#include <stdint.h>

#include "fs/lfs/lfs_inode.h"
#include "fs/lfs/ulfsmount.h"

#define ULFS_DIRBLKSIZ 512

// One level of an indirect chain; arrays of ULFS_NIADDR + 1 entries.
struct ulfs_indir {
    int64_t in_lbn;  // logical number of the indirect block (negative)
    int in_off;      // index of the pointer to follow at this level
    int in_exists;   // the block was fetched
};

// Tells the block map whether address b follows address a.
typedef bool (*ulfs_issequential_fn)(const struct lfs_fs* fs, int64_t a, int64_t b);
