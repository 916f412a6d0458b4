// File-system transactions and copy-on-write hooks.
//
// A mount with transactions (IMNT_HAS_TRANS) carries a mount record in
// mnt_transinfo; every LWP keeps one record per mount it used, chained through an LWP-specific datum.  Starting and ending a
// transaction in the normal state reads the state word inside a
// passive-serialization read section and takes no lock; state changers
// publish the new state with pserialize_perform and then wait for the
// transactions the new state refuses to drain.
//
// Lock order: vfs_suspend_lock, then syncer_mutex; a transaction is entered
// before any vnode lock.
#pragma once

#include <stddef.h>

struct mount;
struct buf;
struct lwp;

// Transaction lock types.  Lazy: granted unless suspended (background
// work); shared: only in the normal state (ordinary operations);
// exclusive: always (the suspending thread).
#define FSTRANS_LAZY 1
#define FSTRANS_SHARED 2
#define FSTRANS_EXCL 3

// Mount states.
#define FSTRANS_NORMAL 0
#define FSTRANS_SUSPENDING 1
#define FSTRANS_SUSPENDED 2

// vfs_suspendctl commands.
#define SUSPEND_SUSPEND 0x0001
#define SUSPEND_RESUME 0x0002

// A copy-on-write handler: (argument, buffer, data valid) -> error.
typedef int (*fscow_func_t)(void* arg, struct buf* bp, bool data_valid);

struct fscow_handler {
    struct {
        struct fscow_handler* le_next;
        struct fscow_handler** le_prev;
    } ch_list;
    fscow_func_t ch_func;
    void* ch_arg;
};

// Per-mount record (kmem, in mnt_transinfo).  state and cow_changing are
// written only under fstrans_lock, each change followed by
// pserialize_perform; references changes atomically (1 for the mount, 1
// per LWP record naming it); handlers change only inside a handler-list
// change.
struct fstrans_mount_record {
    int state;
    unsigned int references;
    bool cow_changing;
    struct {
        struct fscow_handler* lh_first;
    } handlers;
};

// Per-LWP record (kmem; never freed, recycled through owner).  depth,
// cow_depth and lock_type are written by the owner, or under fstrans_lock
// by the owner's exit path while a change waits; owner changes under
// fstrans_lock.
struct fstrans_lwp_record {
    struct fstrans_lwp_record* next;  // the same LWP's next record
    struct lwp* owner;                // NULL: free for any LWP
    struct mount* mount;              // NULL: counts for no mount
    int depth;
    int cow_depth;
    int lock_type;                    // of the outermost transaction
    struct {
        struct fstrans_lwp_record* le_next;
        struct fstrans_lwp_record** le_prev;
    } list;                           // on fstrans_fli_head
};

extern "C" {
// Boot set-up (main); may sleep.
void fstrans_init(void);
// Enable transactions on mp for the life of the mount: 0, the error of
// vfs_busy, or ENOMEM.
int fstrans_mount(struct mount* mp);
// Drop the mount's reference on its record.
void fstrans_unmount(struct mount* mp);
// Enter a transaction of the given type: 0, or EBUSY when wait is 0 and it
// cannot be granted now.  Nested starts are always granted.  A NULL mount
// or one without transactions returns 0 at once.
int _fstrans_start(struct mount* mp, int lock_type, int wait);
void fstrans_done(struct mount* mp);
// True when the calling LWP holds an exclusive transaction on mp.
int fstrans_is_owner(struct mount* mp);
int fstrans_getstate(struct mount* mp);
// Change the state, waiting (interruptibly) for refused transactions to
// drain; 0 or the signal error, in which case the state is normal again.
int fstrans_setstate(struct mount* mp, int new_state);
// Suspend through vfs_suspendctl, holding vfs_suspend_lock and syncer_mutex
// on success; with nowait, EWOULDBLOCK if another suspension runs.
int vfs_suspend(struct mount* mp, int nowait);
void vfs_resume(struct mount* mp);
// Copy-on-write handlers, run before a block is overwritten.
int fscow_establish(struct mount* mp, fscow_func_t func, void* arg);
int fscow_disestablish(struct mount* mp, fscow_func_t func, void* arg);
// 0, or the first handler error (COWDONE then stays clear).
int fscow_run(struct buf* bp, bool data_valid);
// Debugger listing of transactions by LWP and states by mount.
void fstrans_dump(int full);
}

static inline int fstrans_start(struct mount* mp, int lock_type) { return _fstrans_start(mp, lock_type, 1); }
static inline int fstrans_start_nowait(struct mount* mp, int lock_type) {
    return _fstrans_start(mp, lock_type, 0);
}
