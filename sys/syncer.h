// The syncer: a wheel of one-second slots of vnodes with delayed data,
// advanced once a second by the "ioflush" thread, which lazily fsyncs every
// vnode of the current slot; each writable mount also has a syncer vnode
// on the wheel whose fsync syncs the file system's metadata.
//
// Lock order: syncer_mutex (held by each pass; holding it freezes the
// syncer), then a vnode interlock, then syncer_data_lock (the wheel,
// syncer_delayno, every v_synclist, v_synclist_slot and VI_ONWORKLST).  The
// thread itself only tries interlocks while holding syncer_data_lock.
#pragma once

#include <stdint.h>

#include "sys/mutex.h"
#include "sys/vnode.h"
#include <machine/timespec.h>

struct vnode;
struct mount;
struct vnodeopv_desc;

// A slot's vnodes, linked through v_synclist.
struct synclist {
    struct vnode* tqh_first;
    struct vnode** tqh_last;
};

extern "C" {
// Delays in seconds, tunable through vfs.sync.
extern time_t syncdelay;  // syncer vnodes without a journal; requeue after a pass
extern time_t filedelay;  // files, block devices without a mounted file system
extern time_t dirdelay;   // directories
extern time_t metadelay;  // block devices with a mounted file system; journaled syncer vnodes
extern int lockdelay;     // requeue after a vnode could not be locked

extern int syncer_maxdelay;   // 32; delays are capped at syncer_maxdelay - 2
extern int syncer_last;       // slots on the wheel: syncer_maxdelay + 2
extern int syncer_delayno;    // the slot the next pass processes
extern struct synclist* syncer_workitem_pending;
extern kmutex_t syncer_mutex;
extern kmutex_t syncer_data_lock;

// Boot set-up (from vntblinit): the wheel, the locks, vfs.sync.
void vn_initialize_syncerd(void);
// (Re)queue vp delay seconds ahead; the caller holds vp's interlock.
void vn_syncer_add_to_worklist(struct vnode* vp, int delay) REQUIRES(*vp->v_interlock);
void vn_syncer_remove_from_worklist(struct vnode* vp) REQUIRES(*vp->v_interlock);
// The body of "ioflush"; never returns.
void sched_sync(void* arg);
// The mount's syncer vnode: 0 or the error of getnewvnode.
int vfs_allocate_syncvnode(struct mount* mp);
void vfs_deallocate_syncvnode(struct mount* mp);

// The syncer vnode's operations.
extern int (**sync_vnodeop_p)(void*);
extern const struct vnodeopv_desc sync_vnodeop_opv_desc;
int sync_fsync(void* v);
int sync_inactive(void* v);
int sync_reclaim(void* v);
int sync_print(void* v);
}
