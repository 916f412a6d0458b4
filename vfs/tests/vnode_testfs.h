// A small file system for the vnode tests: one node per 32-bit key,
// loaded through vcache_get, with counters of what the vnode layer asked
// of it and switches to make a load fail or take time.
#pragma once

#include <stdint.h>

#include "sys/mount.h"
#include "sys/vnode.h"

namespace testfs {

struct node {
    uint32_t key;
    struct vnode* vp;
};

struct state {
    int loads;
    int load_error;       // the next load fails with this, once
    int load_ticks;       // a load sleeps this long first
    int inactive_calls;
    struct lwp* inactive_lwp;  // who ran the last VOP_INACTIVE
    int inactive_tick;    // and when (hardclock ticks)
    bool recycle;         // VOP_INACTIVE asks for reclaiming
    int reclaims;
    int reclaim_ticks;    // a reclaim sleeps this long before leaving the cache
    int getattr_calls;
};
extern state st;

extern struct vfsops vfsops;
extern int (**vnodeop_p)(void*);

// Registers the type once; a fresh mount of it with the counters cleared.
struct mount* mount();
// The vnode of key, referenced (0 or vcache_get's error).
int get(struct mount* mp, uint32_t key, struct vnode** vpp);
// The empty operation the dispatch cost is measured against.
int getattr(void* v);

}  // namespace testfs
