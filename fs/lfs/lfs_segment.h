// State of the segment writer, one per file system while the segment lock
// is held (fs->seg_state), and the records of its cluster writes.
#pragma once

#include <stddef.h>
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
    uint32_t seg_iocount;  // outstanding synchronous cluster writes (lfs_lock)
    int ndupino;
    int32_t prev_pseg;  // where the last written partial segment starts: last_pseg once an empty one is dropped
};

// One cluster write: members copied into one image, or one long page run
// sent as it is.  Completed on the "aiodoned" thread.
struct lfs_cluster {
    size_t bufsize;      // bytes of the members
    struct buf** bpp;    // from bufptr_pool
    int bufcount;
    uint32_t flags;      // LFS_CL_*
    struct lfs_fs* fs;
    struct lfs_segment_state* seg;  // set for synchronous clusters
};
#define LFS_CL_MALLOC 0x1u  // owns a LFS_CLUSTER_MAX image
#define LFS_CL_SYNC 0x4u    // counted in seg->seg_iocount

#define LFS_CLUSTER_MAX 65536

// Vnode passes of lfs_writevnodes.
#define VN_REG 0
#define VN_DIROP 1
#define VN_EMPTY 2
#define VN_CLEAN 3

int64_t lfs_fsbtodb(const struct lfs_superblock* sb, int32_t daddr);
// lfs_sync_cleaner_info, unforced, leaving the ifile's access flag alone;
// whether the block changed.  lfs_cleaner_info_stale: whether it would.
bool lfs_sync_cleaner_info_quiet(struct lfs_fs* fs);
bool lfs_cleaner_info_stale(struct lfs_fs* fs);

// A device block back to a disk address: the inverse of lfs_fsbtodb,
// whatever unit the version's addresses have.
inline int64_t lfs_dbtofsb(const struct lfs_superblock* sb, int64_t db) {
    return sb->version == 1 ? db : db >> (sb->frag_shift - 9);
}

// Sleep priorities of the writer's waits.
#define LFS_PRIBIO 16
#define LFS_PVFS 20

