// The buffer-cache tests' RAM block device (vfs/tests/ramdev.h).

#include "vfs/tests/ramdev.h"

#include <machine/cpu.h>

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/intr.h"
#include "sys/kmem.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "uvm/uvm_object.h"

namespace ramdev {

device dev;

namespace {

// The one vnode and mount that open hands out; a second open wipes them, so close the first vnode
// before it.
vnode_fixture fixture;
callout_t co;
kmutex_t held_lock;  // held[], nheld: strategy callers and the completer
kcondvar_t held_cv;
// Kept outside dev, which each open clears, so the thread is created once and serves later opens
// too.
bool completer_up;

void completer(void*) {
    for (;;) {
        mutex_enter(&held_lock);
        while (dev.nheld == 0) cv_wait(&held_cv, &held_lock);
        // complete_held takes the lock itself, so it must be free here.
        mutex_exit(&held_lock);
        (void)complete_held(dev.as_interrupt);
    }
}
// Filled by the first open; the vnode's v_op points straight at it.
int (*ops[VNODE_OPS_COUNT])(void*);

void transfer(struct buf* bp) {
    const size_t off = static_cast<size_t>(bp->b_blkno) * DEV_BSIZE;
    size_t n = static_cast<size_t>(bp->b_bcount);
    // Both injections are consumed here, even when the request then fails through fail_next. With
    // short_next = 512 a 2048-byte request moves 1536 and leaves b_resid at 512; a shortfall
    // larger than the request moves nothing.
    if (dev.short_next != 0) {
        n = n > static_cast<size_t>(dev.short_next) ? n - dev.short_next : 0;
        dev.short_next = 0;
    }
    if (dev.fail_next != 0) {
        bp->b_error = dev.fail_next;
        bp->b_resid = bp->b_bcount;
        dev.fail_next = 0;
        return;
    }
    // A request that runs past the end fails whole with EIO; it is not clipped.
    if (off + n > dev.bytes) {
        bp->b_error = EIO;
        bp->b_resid = bp->b_bcount;
        return;
    }
    if (bp->b_flags & B_READ) memcpy(bp->b_data, dev.data + off, n);
    else memcpy(dev.data + off, bp->b_data, n);
    bp->b_resid = bp->b_bcount - static_cast<int>(n);
}

void callout_done(void*) { (void)complete_held(false); }

// The bytes move at once in every mode; the modes differ in who calls biodone and when.
int strategy(void* v) {
    struct buf* bp = static_cast<struct vop_strategy_args*>(v)->a_bp;
    if (bp->b_flags & B_READ) dev.reads++;
    else dev.writes++;
    transfer(bp);
    if (dev.mode == completion::now) {
        biodone(bp);
        return 0;
    }
    mutex_enter(&held_lock);
    if (dev.nheld == kMaxHeld) panic("ramdev: too many requests held");
    dev.held[dev.nheld++] = bp;
    if (dev.mode == completion::thread) {
        if (!completer_up) {
            // The lock is still held, so the new thread waits for it and then finds the request
            // already in held[]. It tests nheld before it sleeps, so the signal below cannot be
            // missed.
            completer_up = true;
            if (kthread_create(PRI_KERNEL - 1, KTHREAD_MPSAFE, nullptr, completer, nullptr, nullptr, "ramdevd") != 0)
                panic("ramdev: no completer thread");
        }
        cv_signal(&held_cv);
    }
    mutex_exit(&held_lock);
    // Setting the callout again while it is pending does no harm, as one firing drains all that is
    // held.
    if (dev.mode == completion::callout) callout_reset(&co, 1, callout_done, nullptr);
    return 0;
}

// No pages are ever cached on this vnode: nothing to clean or free.
int putpages(void* v) {
    auto* ap = static_cast<struct vop_putpages_args*>(v);
    dev.putpages_calls++;
    dev.putpages_flags = ap->a_flags;
    // The caller enters with the interlock held and expects it released on return.
    mutex_exit(ap->a_vp->v_interlock);
    return 0;
}

int fsync(void* v) {
    auto* ap = static_cast<struct vop_fsync_args*>(v);
    dev.fsync_calls++;
    // Of the caller's flags just FSYNC_WAIT matters: whether to wait for the dirty buffers'
    // writes.
    return vflushbuf(ap->a_vp, ap->a_flags & FSYNC_WAIT);
}

}  // namespace

struct vnode* open(size_t bytes) {
    static bool cache_up;
    if (!cache_up) {
        cache_up = true;
        bufinit();
        mutex_init(&held_lock, MUTEX_DEFAULT, SPL_NONE);
        cv_init(&held_cv, "ramdevq");
        // Fill every slot first, so an operation not set below returns an error instead of jumping
        // through null.
        for (auto& op : ops) op = vn_default_error;
        ops[VOP_STRATEGY_OFFSET] = strategy;
        ops[VOP_BWRITE_OFFSET] = vn_bwrite;
        ops[VOP_PUTPAGES_OFFSET] = putpages;
        ops[VOP_FSYNC_OFFSET] = fsync;
    }
    uint8_t* data = dev.data;
    // Memory of another size is freed with its old length, which dev.bytes still holds until the
    // memset.
    if (data != nullptr && dev.bytes != bytes) {
        kmem_free(data, dev.bytes);
        data = nullptr;
    }
    memset(&dev, 0, sizeof dev);
    dev.data = data != nullptr ? data : static_cast<uint8_t*>(kmem_alloc(bytes, KM_SLEEPOK));
    dev.bytes = bytes;
    memset(dev.data, 0, bytes);
    callout_init(&co, 0);
    dev.mode = completion::now;

    struct vnode* vp = &fixture.vn;
    memset(&fixture, 0, sizeof fixture);
    uvm_obj_init(&vp->v_uobj, nullptr, true, 1);
    cv_init(&vp->v_cv, "vnode");
    vp->v_type = VREG;
    vp->v_op = ops;
    vp->v_mount = &fixture.mnt;
    // 1 << 9 = 512, for both the file-system block and the device block.
    fixture.mnt.mnt_fs_bshift = 9;
    fixture.mnt.mnt_dev_bshift = 9;
    return vp;
}

// Held requests are completed first, because vinvalbuf would wait for their busy buffers. Its
// flags of 0 lack V_SAVE, so dirty buffers are dropped unwritten. The device's memory stays, so
// block can still be read afterwards.
void close(struct vnode* vp) {
    (void)complete_held(false);
    if (vinvalbuf(vp, 0, nullptr, curlwp, false, 0) != 0) panic("ramdev: buffers left busy");
    if (vp->v_cleanblkhd.lh_first != nullptr || vp->v_dirtyblkhd.lh_first != nullptr)
        panic("ramdev: buffers left on the vnode");
    if (vp->v_holdcnt != 0) panic("ramdev: %d holds left", vp->v_holdcnt);
    cv_destroy(&vp->v_cv);
    uvm_obj_destroy(&vp->v_uobj, true);
}

// Takes the oldest request and lets go of the lock before biodone, then looks again, so requests
// added meanwhile are completed and counted as well. The raised interrupt depth makes biodone
// believe it runs in a hardware interrupt.
int complete_held(bool as_interrupt) {
    int n = 0;
    for (;;) {
        mutex_enter(&held_lock);
        if (dev.nheld == 0) {
            mutex_exit(&held_lock);
            break;
        }
        struct buf* bp = dev.held[0];
        dev.nheld--;
        for (int i = 0; i < dev.nheld; i++) dev.held[i] = dev.held[i + 1];
        mutex_exit(&held_lock);
        dev.completed++;
        if (as_interrupt) curcpu()->ci_intr_depth = curcpu()->ci_intr_depth + 1;
        biodone(bp);
        if (as_interrupt) curcpu()->ci_intr_depth = curcpu()->ci_intr_depth - 1;
        n++;
    }
    return n;
}

// Points into the live memory, so later writes show through it; block 3 starts at byte 1536.
const uint8_t* block(int64_t blkno) { return dev.data + blkno * DEV_BSIZE; }

}  // namespace ramdev
