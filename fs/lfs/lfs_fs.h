// The in-core state of one mounted log-structured file system.
#pragma once

#include <stdint.h>

#include "fs/lfs/lfs.h"
#include "sys/condvar.h"
#include "sys/lock_annotations.h"
#include "sys/mutex.h"
#include "sys/rwlock.h"

struct lfs_inode;
struct lfs_segment_state;
struct lfs_seguse_delta;
struct lwp;
struct pool;
struct vnode;

// Counters and flags of every file system; an adaptive mutex.
extern kmutex_t lfs_lock;

// state_flags
#define LFS_RFW_PENDING 0x1u  // only the mounting process loads inodes
#define LFS_IFILE_DIRTY 0x2u  // cleaner information changed since the checkpoint
#define LFS_FINISHING_DIROPS 0x8u

#define LFS_NCLEAN_INTERVALS 64  // starts of the cleaner's partial segments since the lock was taken

struct lfs_inode_chain {
    struct lfs_inode* tqh_first;
    struct lfs_inode** tqh_last;
};

// Writer memory held back per mount so that writing goes on when the heap
// is exhausted; one in use hangs on reserve_hash[(address >> 2) % 17].
#define LFS_N_RESBLKS 36
#define LFS_RESHASH_WIDTH 17
struct lfs_reserve_block {
    void* p;
    struct {
        struct lfs_reserve_block* le_next;
        struct lfs_reserve_block** le_prev;
    } res;
    int size;
    char inuse;
};
struct lfs_reserve_hash {
    struct lfs_reserve_block* lh_first;
};

struct lfs_clean_interval {
    int64_t ci_start;
    int64_t ci_end;
};

// Zero-filled at allocation.  The superblock image comes first: every
// superblock write sends it whole.
struct lfs_fs {
    struct lfs_superblock sb;
    struct lfs_segment_state* seg_state;
    struct vnode* ifile_vnode;
    uint32_t seglock_depth GUARDED_BY(lfs_lock);
    int32_t seglock_pid GUARDED_BY(lfs_lock);
    int32_t seglock_lid GUARDED_BY(lfs_lock);
    uint32_t io_count GUARDED_BY(lfs_lock);
    uint32_t writer_count GUARDED_BY(lfs_lock);
    uint32_t dirop_count GUARDED_BY(lfs_lock);
    uint32_t dirop_vnodes GUARDED_BY(lfs_lock);
    uint32_t active_segs;
    uint8_t sb_modified;
    int8_t read_only;
    uint8_t state_flags GUARDED_BY(lfs_lock);  // LFS_RFW_PENDING, ...
    uint16_t active_sb;                        // which seg_flags array is updated
    int64_t sb_write_addr GUARDED_BY(lfs_lock);
    struct vnode* flush_vnode;
    int flush_fake_refs;
    struct vnode* unlock_vnode;
    uint32_t dirop_waiters GUARDED_BY(lfs_lock);
    uint32_t dev_block_size;
    krwlock_t frag_lock;
    krwlock_t ifile_lock;  // shared for record reads, exclusive for resize
    kcondvar_t stop_cv;    // "lfsstop"
    struct lwp* wrap_stopper;
    int32_t rollforward_pid;
    uint32_t active_dirop_vnodes GUARDED_BY(lfs_lock);
    int32_t reserved_avail GUARDED_BY(lfs_lock);
    int32_t reserved_frags GUARDED_BY(lfs_lock);
    struct lfs_reserve_block* reserve_blocks;  // LFS_N_RESBLKS
    struct lfs_reserve_hash* reserve_hash;     // LFS_RESHASH_WIDTH lists
    // Memory of the cleaner's block copies, kept for the next call: a
    // block from the heap costs a page mapping and its removal each time.
    // One in use hangs on reserve_hash too; free ones chain by res.le_next.
    struct lfs_reserve_block* clean_blocks;  // clean_nblocks records
    int clean_nblocks;
    struct lfs_reserve_block* clean_free GUARDED_BY(lfs_lock);
    // Raised at each write of an ifile block (under bufcache_lock): map
    // entries copied out before a change are then known to be stale.
    uint32_t imap_gen;
    struct lfs_inode_chain dirop_chain GUARDED_BY(lfs_lock);
    struct lfs_inode_chain paging_chain GUARDED_BY(lfs_lock);
    int pd_flush GUARDED_BY(lfs_lock);
    uint32_t* seg_flags[2];  // seg_count flags per superblock slot
    struct pool* cluster_pool;
    struct pool* segment_pool;
    struct pool* bufptr_pool;
    int32_t clean_intervals[LFS_NCLEAN_INTERVALS];
    int clean_index;
    int sleepers GUARDED_BY(lfs_lock);
    int pages GUARDED_BY(lfs_lock);
    uint32_t* free_bitmap;  // bit i & 31 of word i / 32: inode i is free
    int no_wrap GUARDED_BY(lfs_lock);
    int wrap_pass;
    int wrap_status;
    uint32_t reclaim_ino;
    uint32_t start_seg;
    struct lfs_seguse_delta* seguse_deltas;
    // Geometry the inode layer reads.
    uint32_t um_flags;
    uint32_t um_nindir;
    uint32_t um_lognindir;
    uint32_t um_bptrtodb;  // frag_shift - 9
    uint32_t um_seqinc;    // frags_per_block
    int32_t um_maxsymlinklen;
    uint32_t um_dirblksiz;
    uint64_t um_maxfilesize;
};
