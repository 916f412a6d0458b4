// The memory file system's pseudo device: the state behind each device
// vnode whose I/O is served from an image in memory.
#pragma once

#include <stdint.h>

#include "sys/condvar.h"
#include "sys/mutex.h"
#include "sys/vnode.h"

struct bufq;
struct proc;

// Block devices of the memory file system.  No static driver and no row
// of the switch's name table has major 255 (the static majors end at
// 208); run-time attachments count up from 209 and would need 46 block
// drivers to get there.  The pseudo devices never call the switch anyway:
// their vnodes carry the memory file system's own vector.
#define MFS_MAJOR 255

extern "C" {
// Guards every queue, `stopping` and `users`; never held while copying.
extern kmutex_t mfs_lock;
}

struct mfs_device_state {
    struct vnode* device_vnode;  // the pseudo block device vnode
    // Start of the image: a user address in the server's address space,
    // or a kernel address for the miniroot.
    void* image_base;
    int32_t image_size;   // bytes
    struct proc* server;  // the mounting process; null for the miniroot
    int32_t stopping GUARDED_BY(mfs_lock);  // 1 once the server must stop
    // The server sleeps on it ("mfsidl", "mfs" for the miniroot); a
    // closer in another process waits on it for the queue to drain.
    kcondvar_t wakeup_cv;
    // 1 from creation (dropped at reclaim), plus 1 while the server loop
    // runs; the last to drop it frees the state.
    int32_t users GUARDED_BY(mfs_lock);
    struct bufq* mfs_buflist GUARDED_BY(mfs_lock);  // requests for the server, first come first served
};

// The device vnode's state.
inline struct mfs_device_state* VTOMFS(const struct vnode* vp) {
    return static_cast<struct mfs_device_state*>(vp->v_data);
}
