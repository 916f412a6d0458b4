// Per-mount record behind mnt_data.
#pragma once

#include <stdint.h>

struct lfs_fs;
struct mount;
struct vnode;

#define ULFS_DINODE_FORMAT 1  // 32-bit block pointers, the only format mounted

struct ulfs_mount {
    struct mount* um_mountp;
    uint64_t um_dev;
    struct vnode* um_devvp;
    uint32_t um_fstype;  // ULFS_DINODE_FORMAT
    struct lfs_fs* um_lfs;
    uint32_t um_spare[2];  // cleared at mount
};
