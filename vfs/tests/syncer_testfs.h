// A small file system for the syncer and transaction tests: key-less
// vnodes made on demand, an fsync that records who asked and how, a
// vfs_sync that counts, a vfs_suspendctl that walks the transaction states
// as a suspending file system does, and a vfs_quotactl that keeps the
// record it was handed.
#pragma once

#include <stdint.h>

#include "sys/mount.h"
#include "sys/quotactl.h"
#include "sys/vnode.h"

namespace synctest {

struct fsync_call {
    struct vnode* vp;
    int flags;
    int tick;  // hardclock_ticks when it ran
};

struct state {
    fsync_call fsyncs[64];
    int nfsyncs;
    bool fsync_cleans;     // the fsync takes the vnode off the wheel
    int fsync_error;       // and returns this
    int syncs;             // vfs_sync calls
    int sync_waitfor;      // the last one's mode
    int suspendctl_error;  // vfs_suspendctl fails with this before doing anything
    int quotactl_calls;
    struct quotactl_args quotactl_last;
    int quotactl_result;
};
extern state st;

extern struct vfsops vfsops;
extern int (**vnodeop_p)(void*);

// Registers the type once; a fresh mount of it (not busy, not on the mount
// list) named path, with transactions when trans; the counters cleared.
struct mount* mount(const char* path, bool trans);
// A new vnode of type type on mp, referenced and unlocked.
struct vnode* vnode(struct mount* mp, enum vtype type = VREG);
// The number of fsync calls for vp so far.
int fsyncs_of(const struct vnode* vp);

}  // namespace synctest
