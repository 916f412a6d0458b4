// The allocator's own records: the per-mount discard queue and its
// ranges.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/condvar.h"
#include "sys/mutex.h"
#include "sys/workqueue.h"
#include "ufs/ffs/fs.h"

struct vnode;
struct workqueue;

// One per mount with discard (ms_discard).  dq_pendinglock guards
// dq_pending; dq_countlock guards dq_count and dq_draining.  The two are
// never held together, nor with ms_lock.
struct ffs_discard_queue {
    struct fs* dq_fs;
    struct ffs_discard_range* dq_pending GUARDED_BY(dq_pendinglock);  // the range still growing, or null
    long dq_maxsize;                       // bytes; a range this long is sent at once
    kmutex_t dq_pendinglock;
    struct workqueue* dq_wq;  // "trimwq"
    int dq_count GUARDED_BY(dq_countlock);  // ranges queued, not yet freed in the maps
    int dq_draining GUARDED_BY(dq_countlock);
    kmutex_t dq_countlock;
    kcondvar_t dq_drained;  // "trimwqcv"
};

// A freed range waiting to be discarded; still allocated in the maps.
struct ffs_discard_range {
    struct work dr_work;  // first: the queue hands the record back as its work item
    struct vnode* dr_devvp;
    ufs_daddr_t dr_bno;  // first fragment
    long dr_size;    // bytes, a multiple of fs_fsize
};
static_assert(offsetof(struct ffs_discard_range, dr_work) == 0);

#define FFS_DISCARD_MAXSIZE (100 * 1024)
