// State of the segment writer, one per file system while the segment lock
// is held (fs->seg_state).
#pragma once

#include <stdint.h>

#include "fs/lfs/lfs.h"

struct buf;
struct lfs_fs;
struct vnode;

struct lfs_segment_state {
    struct lfs_fs* fs;
    struct buf** bpp;       // slot 0: the summary buffer
    struct buf** cbpp;      // next free slot
    struct buf** start_bpp;  // first slot of the current gathering pass
    struct buf* ibp;        // current inode block, or none
    struct lfs_dinode* idp;  // the ifile's own dinode in ibp, or none
    struct lfs_finfo* fip;  // current finfo record
    struct vnode* vp;       // being gathered, or none
    void* segsum;
    uint32_t ninodes;
    int32_t seg_bytes_left;
    int32_t sum_bytes_left;
    uint32_t seg_number;
    int32_t* start_lbp;  // first block-list entry of the current pass
    uint16_t seg_flags;  // SEGW_*
    uint32_t seg_iocount;  // outstanding synchronous cluster writes
    int ndupino;
};
