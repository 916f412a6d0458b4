// Vnodes: allocation, use and hold counts, deactivation and reclaiming
// through the file system's vector, the "vrele" and "vdrain" threads, and
// the vnode cache.
//
// A state change (load, deactivation, cleaning) is bracketed by VI_CHANGING
// under the interlock; whoever sets it clears it and broadcasts v_cv.  The
// last use reference is dropped only under the interlock: elsewhere a
// release is a compare-and-swap that never takes the count below 1.

#include <stdarg.h>

#include "lib/libkern/hash.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/condvar.h"
#include "sys/errno.h"
#include "sys/fstrans.h"
#include "sys/ilist.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/mutex.h"
#include "sys/pool.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "sys/wapbl.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_readahead.h"
#include "uvm/uvm_vnode.h"
#include "vfs/vfs_internal.h"

#include <machine/atomic.h>

extern "C" {

const char vnode_flagbits[] =
    "\20\1ROOT\2SYSTEM\3ISTTY\4MAPPED\5MPSAFE\6LOCKSWORK\11TEXT\12EXECMAP\13WRMAP\14WRMAPDIRTY\15XLOCK"
    "\17ONWORKLST\20MARKER\22LAYER\24CLEAN\25CHANGING\31DIROP";

const char* const vnode_types[] = {"VNON", "VREG", "VDIR", "VBLK", "VCHR", "VLNK", "VSOCK", "VFIFO", "VBAD"};

const char* const vnode_tags[] = {
    "VT_NON", "VT_UFS", "VT_NFS", "VT_MFS", "VT_MSDOSFS", "VT_LFS", "VT_LOFS", "VT_FDESC", "VT_PORTAL",
    "VT_NULL", "VT_UMAP", "VT_KERNFS", "VT_PROCFS", "VT_AFS", "VT_ISOFS", "VT_UNION", "VT_ADOSFS", "VT_EXT2FS",
    "VT_CODA", "VT_FILECORE", "VT_NTFS", "VT_VFS", "VT_OVERLAY", "VT_SMBFS", "VT_PTYFS", "VT_TMPFS", "VT_UDF",
    "VT_SYSVBFS", "VT_PUFFS", "VT_HFS", "VT_EFS", "VT_ZFS", "VT_RUMP", "VT_NILFS", "VT_V7FS", "VT_CHFS",
};

// Besides being the number vdrain trims numvnodes to, this sizes the cache's hash table and sets
// two wakeup marks. With 778, vnalloc signals vdrain above 778 + 77 = 855 vnodes, and vrelel
// signals the vrele thread once more than 778 >> 8 = 3 releases are pending.
int desiredvnodes = 778;
// Counts real vnodes but not markers; changed under vnode_free_list_lock in vnalloc and vnfree.
int numvnodes;
// Guards the free and hold lists, v_freelisthd and numvnodes. It is taken after a vnode's
// interlock, so code that starts from the lists, as cleanvnode does, may only try for the
// interlock.
kmutex_t vnode_free_list_lock;
// Home of reclaimed vnodes: vclean moves them here, and they stay until their last reference goes.
struct mount* dead_mount;
struct lwp* vrele_lwp;

}  // extern "C"

namespace {

constexpr pri_t kVnodeThreadPri = 125;

pool_cache_t vnode_cache;
// Unreferenced vnodes with no holds wait here and those with holds on vnode_hold_list, oldest
// release at the head. v_freelisthd names the list a vnode is on, or is null.
struct vnodelst vnode_free_list;
struct vnodelst vnode_hold_list;
// Vnodes whose last reference is still to be dropped by the vrele thread. They are linked through
// the same v_freelist field as the free lists, which works because a vnode here still has a use
// count and so cannot be on those lists. v_freelisthd stays null for them.
struct vnodelst vrele_list;
// Releases queued and not yet begun, including those the thread has set aside on its private skip
// list.
int vrele_pending;
// Goes up each time the thread finds its queue empty, so that vrele_flush can tell a finished pass
// from a count that stays above zero.
int vrele_gen;
kcondvar_t vrele_cv;
kmutex_t vrele_lock;
kcondvar_t vdrain_cv;

// One cached identity: a mount plus the bytes of a key. The key is borrowed, not copied, so the
// memory behind ve_key must stay valid and unchanged for as long as the entry is in the table.
struct vcache_entry {
    struct vcache_entry* ve_next;
    struct vnode* ve_vnode;  // NULL: a placeholder while loading or re-keying
    struct mount* ve_mount;
    const void* ve_key;
    size_t ve_key_len;
};
struct vcache_bucket {
    struct vcache_entry* slh_first;
};

// The lock covers the chains and also hashtab and hashmask themselves, since vfs_drainvnodes
// replaces both while the system runs.
struct {
    kmutex_t lock;
    u_long hashmask;
    struct vcache_bucket* hashtab;
    pool_cache_t pool;
} vcache;

using freeq = itailq<&vnode::v_freelist>;
freeq queue(struct vnodelst* l) { return freeq(*l); }
using bucket = islist<&vcache_entry::ve_next>;

// A broadcast, because v_cv is shared: threads waiting for VI_CHANGING, for VI_XLOCK and for
// output to finish all sleep on it, and each tests its own condition again.
void set_changing_done(struct vnode* vp) REQUIRES(*vp->v_interlock) {
    vp->v_iflag &= ~VI_CHANGING;
    cv_broadcast(&vp->v_cv);
}

// A vnode no other thread can reach yet: its flags need no interlock.
void vnew_setflag(struct vnode* vp, int flags) NO_THREAD_SAFETY_ANALYSIS { vp->v_iflag |= flags; }

// Drops a reference unless it may be the last; true when dropped.
bool vtryrele(struct vnode* vp) {
    unsigned use = vp->v_usecount;
    for (;;) {
        // 0 is no reference at all: the slow road reports it.
        if (use <= 1) return false;
        // The swap succeeds only if nobody moved the count since it was read. With use 3 and a
        // vref in between, it fails and returns 4, and the next round tries 4 to 3. The test for 1
        // is made again each time, so a count that fell to 1 meanwhile is left alone.
        const unsigned seen = atomic_cas_uint(&vp->v_usecount, use, use - 1);
        if (seen == use) return true;
        use = seen;
    }
}

// Executable pages become file pages again when the vnode stops being a
// program's text.
void vexec_unmark(struct vnode* vp) REQUIRES(*vp->v_interlock) {
    const unsigned n = static_cast<unsigned>(vp->v_uobj.uo_npages);
    // Subtraction by unsigned wraparound: with 20 executable pages and n = 5, adding 2^32 - 5
    // leaves 15.
    atomic_add_uint(&uvmexp.exec_pages, -n);
    atomic_add_uint(&uvmexp.file_pages, n);
}

void vremfree(struct vnode* vp) {
    mutex_enter(&vnode_free_list_lock);
    // Must happen before the vnode gets a new reference from zero: cleanvnode takes what it finds
    // on the lists as unreferenced and overwrites the count with 1. A vnode on neither list is
    // left as it is.
    if (vp->v_freelisthd != nullptr) {
        queue(vp->v_freelisthd).remove(vp);
        vp->v_freelisthd = nullptr;
    }
    mutex_exit(&vnode_free_list_lock);
}

// Interlock held, vnode locked when its locks work, a use reference held
// and VI_CHANGING set.  Returns with the interlock held and the vnode
// unlocked.
void vclean(struct vnode* vp) REQUIRES(*vp->v_interlock) {
    // The caller's own reference accounts for 1, so anything above means others are still using
    // the vnode while it is being cleaned.
    const bool active = vp->v_usecount > 1;
    // False only for a block device in use with a file system mounted on it. Its buffers must
    // survive, so the invalidation and revocation below are skipped and the vnode is turned into
    // an anonymous device instead of a dead one.
    const bool doclose = !(active && vp->v_type == VBLK && spec_node_getmountedfs(vp) != nullptr);

    // Set before the interlock is let go, so that vdead_check waits or turns callers away during
    // the long unlocked stretch that follows.
    vp->v_iflag |= VI_XLOCK;
    // The page counters are moved while VI_EXECMAP still tells that the pages were counted as
    // executable; the next line clears it.
    if (vp->v_iflag & VI_EXECMAP) vexec_unmark(vp);
    vp->v_iflag &= ~(VI_TEXT | VI_EXECMAP);
    mutex_exit(vp->v_interlock);

    if (doclose) {
        if (vinvalbuf(vp, V_SAVE, NOCRED, curlwp, 0, 0) != 0) {
            // Unwritable pages or delayed writes.  The file system gets a
            // last sync (a failed page write ends the save before it); a
            // journaled one that still fails puts its journal into the
            // failed state, which commits nothing more, so that throwing
            // away the buffers the open transaction holds cannot leave a
            // later commit without them.  The transaction itself stays.
            (void)VOP_FSYNC(vp, NOCRED, FSYNC_WAIT | FSYNC_RECLAIM, 0, 0);
            (void)vinvalbuf(vp, 0, NOCRED, curlwp, 0, 0);
        }
        if (active && (vp->v_type == VBLK || vp->v_type == VCHR)) spec_node_revoke(vp);
    }
    // Both branches leave the vnode unlocked, as VOP_INACTIVE unlocks it too. Its recycle answer
    // is ignored, since the vnode is reclaimed either way.
    if (active) {
        bool recycle = false;
        (void)VOP_INACTIVE(vp, &recycle);
    } else {
        (void)VOP_UNLOCK(vp);
    }
    // There is no way back from here: the function returns no error, and the vnode is about to
    // lose its file system.
    if (VOP_RECLAIM(vp) != 0) vnpanic(vp, "%s: cannot reclaim", "vclean");

    if (vp->v_type == VREG && vp->v_ractx != nullptr) {
        uvm_ra_freectx(vp->v_ractx);
        vp->v_ractx = nullptr;
    }
    // Names leading to the vnode and names below it both go, or a later lookup could still arrive
    // at a vnode that has left its file system.
    cache_purge1(vp, nullptr, 0, PURGE_PARENTS | PURGE_CHILDREN);

    vp->v_vflag &= ~VV_ROOT;
    // A vnode owns a reference to the mount it is on, so dead_mount gets one more before the vnode
    // moves there.
    atomic_inc_uint(reinterpret_cast<volatile unsigned*>(&dead_mount->mnt_refcnt));
    vfs_insmntque(vp, dead_mount);

    mutex_enter(vp->v_interlock);
    // The new vector and flags are put in place under the interlock while VI_XLOCK is still set.
    // Whoever wakes when that flag clears finds VI_CLEAN already there and gets ENOENT from
    // vdead_check.
    if (doclose) {
        vp->v_op = dead_vnodeop_p;
        vp->v_vflag |= VV_LOCKSWORK;
        vp->v_iflag |= VI_CLEAN;
    } else {
        // Still the device of a mounted file system: an anonymous device
        // vnode from now on.
        vp->v_op = spec_vnodeop_p;
        vp->v_vflag &= ~VV_LOCKSWORK;
    }
    vp->v_tag = VT_NON;
    if (vp->v_klist.slh_first != nullptr) knote(&vp->v_klist, NOTE_REVOKE);
    vp->v_iflag &= ~VI_XLOCK;
    // This wakes those waiting for VI_XLOCK. VI_CHANGING is still set, so a thread waiting in vget
    // sleeps on until vrelel has finished.
    cv_broadcast(&vp->v_cv);
}

// Reclaims the least recently released unreferenced vnode.  Entered with
// vnode_free_list_lock held, returns with it released; EBUSY when no
// vnode could be had without waiting.
int cleanvnode() RELEASE(vnode_free_list_lock) {
    // Vnodes without holds go first; held ones are taken only when the free list yields none. A
    // hold therefore delays reclaiming but does not prevent it.
    struct vnodelst* lists[] = {&vnode_free_list, &vnode_hold_list};
    for (struct vnodelst* list : lists) {
        for (struct vnode* vp : queue(list)) {
            // Against the lock order: only try.
            if (VOP_LOCK(vp, LK_EXCLUSIVE | LK_NOWAIT) != 0) continue;
            // Elsewhere, as in vrelel and vholdl, the list lock is taken with the interlock held;
            // blocking here in the opposite order could deadlock.
            if (!mutex_tryenter(vp->v_interlock)) {
                (void)VOP_UNLOCK(vp);
                continue;
            }
            // Kept in a local because vclean moves the vnode to dead_mount, while the transaction
            // must be ended on the mount where it was started.
            struct mount* mp = vp->v_mount;
            // Asked for without waiting, as two locks and the list lock are held; a vnode of a
            // suspending or suspended mount is simply passed over.
            if (_fstrans_start(mp, FSTRANS_SHARED, 0) != 0) {
                mutex_exit(vp->v_interlock);
                (void)VOP_UNLOCK(vp);
                continue;
            }
            queue(list).remove(vp);
            vp->v_freelisthd = nullptr;
            mutex_exit(&vnode_free_list_lock);
            // The count was zero, and the interlock keeps vget from raising it at the same time.
            // This reference is the one vrelel drops below.
            vp->v_usecount = 1;
            // Set before vclean lets go of the interlock, so a vget that arrives meanwhile waits
            // and then sees the vnode is clean.
            vp->v_iflag |= VI_CHANGING;
            vclean(vp);
            // The flag tells vrelel that VI_CHANGING is ours already. Finding VI_CLEAN, it skips
            // deactivation and, if no reference was added, frees the vnode, which lowers
            // numvnodes.
            vrelel(vp, VRELEL_CHANGING_SET);
            fstrans_done(mp);
            return 0;
        }
    }
    mutex_exit(&vnode_free_list_lock);
    return EBUSY;
}

void vdrain_thread(void*) {
    mutex_enter(&vnode_free_list_lock);
    for (;;) {
        (void)cv_timedwait(&vdrain_cv, &vnode_free_list_lock, hz);
        while (numvnodes > desiredvnodes) {
            // cleanvnode returns with the list lock released on success and on failure, so both
            // paths take it again. After a failure the thread pauses for a second rather than
            // scanning the same busy vnodes over and over.
            if (cleanvnode() != 0) {
                (void)kpause("vndsbusy", false, hz, nullptr);
                mutex_enter(&vnode_free_list_lock);
                break;
            }
            mutex_enter(&vnode_free_list_lock);
        }
    }
}

void vrele_thread(void*) {
    // Vnodes set aside because their mount refused a transaction. They still carry their last
    // reference and still count in vrele_pending.
    struct vnodelst skip;
    queue(&skip).init();
    mutex_enter(&vrele_lock);
    for (;;) {
        while (queue(&vrele_list).empty()) {
            // An empty queue ends a pass. The new generation releases vrele_flush even when
            // skipped vnodes keep the pending count above zero.
            vrele_gen++;
            cv_broadcast(&vrele_cv);
            (void)cv_timedwait(&vrele_cv, &vrele_lock, hz);
            // Skipped vnodes come back only after the wait, at most a second later. Putting them
            // back at once would make the loop spin while a mount stays suspended.
            freeq skipped(skip);
            queue(&vrele_list).concat(skipped);
        }
        struct vnode* vp = queue(&vrele_list).remove_head();
        struct mount* mp = vp->v_mount;
        // A lazy transaction is still granted while the mount is suspending and refused once it is
        // suspended, so deferred releases can drain during the first stage.
        if (_fstrans_start(mp, FSTRANS_LAZY, 0) != 0) {
            // The mount is suspending: try again on a later pass.
            queue(&skip).insert_tail(vp);
            continue;
        }
        vrele_pending--;
        // vrelel takes vrele_lock with the interlock held, so the queue lock must go before the
        // interlock is taken here. The vnode cannot disappear in between, as the queued reference
        // is still on it.
        mutex_exit(&vrele_lock);
        mutex_enter(vp->v_interlock);
        vrelel(vp, 0);
        fstrans_done(mp);
        mutex_enter(&vrele_lock);
    }
}

// Mixes the bytes of the mount pointer itself, not of the mount, and then the key's bytes, each
// step being h * 257 plus a byte modulo 2^32. From 5381 a first byte of 0 gives 1382917. Different
// identities may collide; vcache_lookup compares them in full.
uint32_t vcache_hash(const struct mount* mp, const void* key, size_t key_len) {
    uint32_t h = 5381;
    const auto* m = reinterpret_cast<const unsigned char*>(&mp);
    for (size_t i = 0; i < sizeof mp; i++) h = h * 257 + m[i];
    h = h * 257;
    const auto* k = static_cast<const unsigned char*>(key);
    for (size_t i = 0; i < key_len; i++) h = h * 257 + k[i];
    return h * 257;
}

// The mask is one less than a power of two, so the AND picks a valid index: hash 5381 with mask
// 1023 gives bucket 261. The cache lock must be held, as the table and the mask can both be
// replaced.
struct vcache_bucket* vcache_bucket_of(uint32_t hash) { return &vcache.hashtab[hash & vcache.hashmask]; }

// Cache lock held.
struct vcache_entry* vcache_lookup(const struct mount* mp, const void* key, size_t key_len, uint32_t hash) {
    for (struct vcache_entry* ve : bucket(*vcache_bucket_of(hash))) {
        // Lengths are compared before the bytes, which keeps memcmp inside both keys. A
        // placeholder matches like any other entry, so callers must test ve_vnode themselves.
        if (ve->ve_mount == mp && ve->ve_key_len == key_len && memcmp(ve->ve_key, key, key_len) == 0) return ve;
    }
    return nullptr;
}

struct vcache_entry* vcache_entry_alloc(struct mount* mp, const void* key, size_t key_len) {
    // May sleep, so callers allocate before they take the cache lock and then look the key up
    // again.
    auto* ve = static_cast<struct vcache_entry*>(pool_cache_get(vcache.pool, PR_SLEEPOK));
    ve->ve_next = nullptr;
    ve->ve_vnode = nullptr;
    ve->ve_mount = mp;
    ve->ve_key = key;
    ve->ve_key_len = key_len;
    return ve;
}

// vrelel's end when another reference remains.
void vrelel_finish(struct vnode* vp, bool changing_set) RELEASE(*vp->v_interlock) {
    // Cleared only if this caller set it; otherwise the flag may belong to another thread in the
    // middle of its own change.
    if (changing_set) set_changing_done(vp);
    mutex_exit(vp->v_interlock);
}

// A vnode never handed out: the count is dropped without deactivation.
void vnfree_unused(struct vnode* vp) {
    vp->v_usecount = 0;
    vnfree(vp);
}

}  // namespace

extern "C" {

void vfs_vnode_sysinit(void) {
    vnode_cache = pool_cache_init(sizeof(struct vnode), 0, 0, 0, "vnodepl", nullptr, SPL_NONE, nullptr, nullptr,
                                  nullptr);
    // Made before any vnode exists, as vclean needs somewhere to put what it reclaims.
    dead_mount = vfs_mountalloc(&dead_vfsops, nullptr);
    dead_mount->mnt_iflag |= IMNT_MPSAFE;
    mutex_init(&vnode_free_list_lock, MUTEX_DEFAULT, SPL_NONE);
    queue(&vnode_free_list).init();
    queue(&vnode_hold_list).init();
    queue(&vrele_list).init();
    numvnodes = 0;
    vrele_pending = 0;
    vrele_gen = 0;
    vcache.pool = pool_cache_init(sizeof(struct vcache_entry), 0, 0, 0, "vcachepl", nullptr, SPL_NONE, nullptr,
                                  nullptr, nullptr);
    mutex_init(&vcache.lock, MUTEX_DEFAULT, SPL_NONE);
    vcache.hashtab = static_cast<struct vcache_bucket*>(hashinit(desiredvnodes, HT_SLIST, true, &vcache.hashmask));
    mutex_init(&vrele_lock, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&vdrain_cv, "vdrain");
    cv_init(&vrele_cv, "vrele");
    // The threads start last because they take the locks and walk the lists as soon as they run.
    if (kthread_create(kVnodeThreadPri, KTHREAD_MPSAFE, nullptr, vdrain_thread, nullptr, nullptr, "vdrain") != 0)
        panic("fork vdrain");
    // Stores the thread in vrele_lwp, which is how vrelel recognizes the one thread allowed to
    // sleep for a vnode lock.
    if (kthread_create(kVnodeThreadPri, KTHREAD_MPSAFE, nullptr, vrele_thread, nullptr, &vrele_lwp, "vrele") != 0)
        panic("fork vrele");
}

struct vnode* vnalloc(struct mount* mp) {
    auto* vp = static_cast<struct vnode*>(pool_cache_get(vnode_cache, PR_SLEEPOK));
    memset(vp, 0, sizeof *vp);
    uvm_obj_init(&vp->v_uobj, &uvm_vnodeops, true, 0);
    cv_init(&vp->v_cv, "vnode");
    // With a mount the result is a marker, a placeholder for walking the mount's vnodes: it is not
    // counted and gets no vnode lock and no use reference. vnfree relies on the same distinction
    // to undo only what was done here.
    if (mp != nullptr) {
        vp->v_mount = mp;
        vp->v_type = VBAD;
        vnew_setflag(vp, VI_MARKER);
        return vp;
    }
    mutex_enter(&vnode_free_list_lock);
    numvnodes++;
    // The ten percent of slack avoids a wakeup for every vnode above the target. Smaller excesses
    // wait for vdrain's own one-second timeout.
    if (numvnodes > desiredvnodes + desiredvnodes / 10) cv_signal(&vdrain_cv);
    mutex_exit(&vnode_free_list_lock);
    rw_init(&vp->v_lock);
    vp->v_usecount = 1;
    vp->v_type = VNON;
    vp->v_size = vp->v_writesize = -1;
    return vp;
}

void vnfree(struct vnode* vp) {
    if (!vn_is_marker(vp)) {
        rw_destroy(&vp->v_lock);
        mutex_enter(&vnode_free_list_lock);
        numvnodes--;
        mutex_exit(&vnode_free_list_lock);
    }
    uvm_obj_destroy(&vp->v_uobj, true);
    cv_destroy(&vp->v_cv);
    pool_cache_put(vnode_cache, vp);
}

int getnewvnode(enum vtagtype tag, struct mount* mp, int (**vops)(void*), kmutex_t* slock, struct vnode** vpp) {
    *vpp = nullptr;
    if (mp != nullptr) {
        const int error = vfs_busy(mp, nullptr);
        if (error != 0) return error;
    }
    struct vnode* vp = vnalloc(nullptr);
    vp->v_tag = tag;
    vp->v_op = vops;
    if (slock != nullptr) {
        // The interlock is shared with another object, so this vnode takes its own hold on it
        // before adopting it.
        mutex_obj_hold(slock);
        uvm_obj_setlock(&vp->v_uobj, slock);
        vnew_setflag(vp, VI_INTERLOCK_SHARED);
    }
    if (mp != nullptr) {
        vfs_insmntque(vp, mp);
        if (mp->mnt_iflag & IMNT_MPSAFE) vp->v_vflag |= VV_MPSAFE;
        vfs_unbusy(mp, true, nullptr);  // the vnode keeps the reference
    }
    *vpp = vp;
    return 0;
}

void ungetnewvnode(struct vnode* vp) {
    mutex_enter(vp->v_interlock);
    // Marking the vnode clean sends vrelel past deactivation and straight to freeing, so no
    // file-system operation runs on a vnode that was never set up.
    vp->v_iflag |= VI_CLEAN;
    vrelel(vp, 0);
}

// One compare-and-swap, not the general add loop: vref is on every road.
void vref(struct vnode* vp) {
    // The caller must already hold a reference. A vnode at zero may be on a free list, and taking
    // it from there is vget's work, under the interlock.
    unsigned use = vp->v_usecount;
    for (;;) {
        const unsigned seen = atomic_cas_uint(&vp->v_usecount, use, use + 1);
        if (seen == use) return;
        use = seen;
    }
}

void vrele(struct vnode* vp) {
    if (vtryrele(vp)) return;
    mutex_enter(vp->v_interlock);
    // vrelel releases the interlock and may free the vnode, so the pointer is not to be used after
    // this.
    vrelel(vp, 0);
}

void vrele_async(struct vnode* vp) {
    if (vtryrele(vp)) return;
    mutex_enter(vp->v_interlock);
    // Hands deactivation to the vrele thread, so the caller neither waits for the vnode lock nor
    // runs VOP_INACTIVE.
    vrelel(vp, VRELEL_ASYNC_RELE);
}

void vput(struct vnode* vp) {
    (void)VOP_UNLOCK(vp);
    // Released after unlocking: vrelel tries for the vnode lock itself when this is the last
    // reference.
    vrele(vp);
}

// Entered with the interlock and one use reference held; both are consumed on every path. The
// interlock is dropped and retaken on the way, so state read before such a gap has to be checked
// again after it.
void vrelel(struct vnode* vp, int flags) {
    const bool changing_set = (flags & VRELEL_CHANGING_SET) != 0;

    if (vp->v_op == dead_vnodeop_p && (vp->v_iflag & (VI_CLEAN | VI_XLOCK)) == 0) vnpanic(vp, "dead but not clean");
    if (vtryrele(vp)) {
        vrelel_finish(vp, changing_set);
        return;
    }
    // The count must be exactly 1 here. The signed view also catches one that wrapped below zero,
    // and a write count without any user left means opens and closes did not balance.
    if (static_cast<int>(vp->v_usecount) <= 0 || vp->v_writecount != 0) vnpanic(vp, "%s: bad ref count", "vrelel");

    bool recycle = false;
    // A clean vnode has nothing to deactivate, but it still needs VI_CHANGING, which the common
    // ending below clears.
    if (vp->v_iflag & VI_CLEAN) {
        if (!changing_set) vp->v_iflag |= VI_CHANGING;
    } else {
        // Deactivation needs the vnode lock.  Only the "vrele" thread may
        // wait for it; elsewhere a vnode whose lock is not free at once
        // goes to that thread, as does everything from the page daemon.
        bool defer;
        if (curlwp == uvm.pagedaemon_lwp || (flags & VRELEL_ASYNC_RELE)) {
            defer = true;
        } else if (curlwp == vrele_lwp) {
            mutex_exit(vp->v_interlock);
            (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
            mutex_enter(vp->v_interlock);
            defer = false;
        } else {
            mutex_exit(vp->v_interlock);
            const int error = vn_lock(vp, LK_EXCLUSIVE | LK_NOWAIT | LK_RETRY);
            mutex_enter(vp->v_interlock);
            defer = error != 0;
        }
        if (defer) {
            // The vrele thread calls vrelel without the changing flag and sets VI_CHANGING itself.
            // Leaving it set here would keep vget's waiters asleep until that thread got round to
            // this vnode.
            if (changing_set) set_changing_done(vp);
            mutex_enter(&vrele_lock);
            queue(&vrele_list).insert_tail(vp);  // with the last reference
            // With 778 desired vnodes the fourth pending release wakes the thread; fewer wait for
            // its one-second timeout.
            if (++vrele_pending > (desiredvnodes >> 8)) cv_signal(&vrele_cv);
            mutex_exit(&vrele_lock);
            mutex_exit(vp->v_interlock);
            return;
        }
        // A reference may have come while the lock was taken.
        if (vtryrele(vp)) {
            (void)VOP_UNLOCK(vp);
            vrelel_finish(vp, changing_set);
            return;
        }
        // From here a vget that finds the vnode sleeps until the deactivation has ended, although
        // the interlock is free.
        if (!changing_set) vp->v_iflag |= VI_CHANGING;
        mutex_exit(vp->v_interlock);
        (void)VOP_INACTIVE(vp, &recycle);  // unlocks the vnode
        // VOP_INACTIVE gave up the vnode lock and vclean needs it. If it cannot be had, the vnode
        // is released in the ordinary way.
        if (recycle && vn_lock(vp, LK_EXCLUSIVE) != 0) recycle = false;
        mutex_enter(vp->v_interlock);
        // A reference gained during deactivation keeps an ordinary vnode alive. When the file
        // system asked for recycling the cleaning goes ahead regardless, and a vget waiting on the
        // change then returns ENOENT.
        if (!recycle && vtryrele(vp)) {
            set_changing_done(vp);
            mutex_exit(vp->v_interlock);
            return;
        }
        // Moves the page counts once: with VI_EXECMAP cleared below, vclean will not move them a
        // second time.
        if (vp->v_iflag & VI_EXECMAP) vexec_unmark(vp);
        vp->v_iflag &= ~(VI_TEXT | VI_EXECMAP | VI_WRMAP);
        vp->v_vflag &= ~VV_MAPPED;
        if (recycle) vclean(vp);
    }

    // Others may have taken references since the last check; then the vnode stays in use, clean or
    // not, and the last of them comes through here again.
    if (atomic_dec_uint_nv(&vp->v_usecount) != 0) {
        set_changing_done(vp);
        mutex_exit(vp->v_interlock);
        return;
    }
    // Nobody holds the vnode and it is on no free list. It leaves its mount, and a device vnode
    // its device node, before the memory goes back to the pool.
    if (vp->v_iflag & VI_CLEAN) {
        mutex_exit(vp->v_interlock);
        vfs_insmntque(vp, nullptr);
        if (vp->v_type == VBLK || vp->v_type == VCHR) spec_node_destroy(vp);
        vnfree(vp);
        return;
    }
    mutex_enter(&vnode_free_list_lock);
    // Queued at the tail, so the head that cleanvnode tries first is the vnode released longest
    // ago.
    struct vnodelst* list = vp->v_holdcnt > 0 ? &vnode_hold_list : &vnode_free_list;
    queue(list).insert_tail(vp);
    vp->v_freelisthd = list;
    mutex_exit(&vnode_free_list_lock);
    set_changing_done(vp);
    mutex_exit(vp->v_interlock);
}

// Entered with the interlock held and returns with it released, on errors too. Success leaves the
// caller with one use reference, plus the vnode lock if the flags asked for it.
int vget(struct vnode* vp, int flags) {
    if (vp->v_usecount == 0) {
        // Off the list first, then a plain store: nobody else can move the count from zero while
        // the interlock is held. A nonzero count needs the atomic add, as vref and vtryrele change
        // it without the interlock.
        vremfree(vp);
        vp->v_usecount = 1;
    } else {
        atomic_inc_uint(&vp->v_usecount);
    }
    // The reference is taken before the wait, so the vnode cannot be freed while this thread
    // sleeps on its v_cv.
    if (vp->v_iflag & VI_CHANGING) {
        if (flags & LK_NOWAIT) {
            vrelel(vp, 0);
            return EBUSY;
        }
        while (vp->v_iflag & VI_CHANGING) cv_wait(&vp->v_cv, vp->v_interlock);
        // The change waited for was a reclaim. ENOENT tells vcache_get to look the key up again.
        if (vp->v_iflag & VI_CLEAN) {
            vrelel(vp, 0);
            return ENOENT;
        }
    }
    mutex_exit(vp->v_interlock);
    if (flags & (LK_SHARED | LK_EXCLUSIVE)) {
        const int error = vn_lock(vp, flags);
        if (error != 0) {
            vrele(vp);
            return error;
        }
    }
    return 0;
}

void vholdl(struct vnode* vp) {
    // Only an unreferenced vnode moves between lists. One in use is on neither, and vrelel picks
    // the list from the hold count when the last reference goes.
    if (vp->v_holdcnt++ == 0 && vp->v_usecount == 0) {
        mutex_enter(&vnode_free_list_lock);
        if (vp->v_freelisthd != nullptr) {
            queue(vp->v_freelisthd).remove(vp);
            queue(&vnode_hold_list).insert_tail(vp);
            vp->v_freelisthd = &vnode_hold_list;
        }
        mutex_exit(&vnode_free_list_lock);
    }
}

void holdrelel(struct vnode* vp) {
    if (vp->v_holdcnt <= 0) vnpanic(vp, "%s: holdcnt vp %p", "holdrelel", vp);
    if (--vp->v_holdcnt == 0 && vp->v_usecount == 0) {
        mutex_enter(&vnode_free_list_lock);
        // A vnode on its way to being freed has a zero count but is on no list, hence the test.
        if (vp->v_freelisthd != nullptr) {
            queue(vp->v_freelisthd).remove(vp);
            // Joins at the tail, so losing its last hold counts like a fresh release in the
            // reclaim order.
            queue(&vnode_free_list).insert_tail(vp);
            vp->v_freelisthd = &vnode_free_list;
        }
        mutex_exit(&vnode_free_list_lock);
    }
}

// On true the vnode has been cleaned and the caller's reference is gone; on false the reference is
// still the caller's to drop.
bool vrecycle(struct vnode* vp) {
    if (vn_lock(vp, LK_EXCLUSIVE) != 0) return false;
    mutex_enter(vp->v_interlock);
    if (vp->v_usecount == 1 && (vp->v_iflag & VI_CHANGING)) {
        while (vp->v_iflag & VI_CHANGING) cv_wait(&vp->v_cv, vp->v_interlock);
    }
    // The caller must be the sole user. This is tested after any wait, since references can come
    // while the interlock is released.
    if (vp->v_usecount != 1) {
        mutex_exit(vp->v_interlock);
        (void)VOP_UNLOCK(vp);
        return false;
    }
    vp->v_iflag |= VI_CHANGING;
    vclean(vp);
    vrelel(vp, VRELEL_CHANGING_SET);
    return true;
}

// Uses up the caller's reference. Unlike vrecycle it goes ahead while others use the vnode; they
// keep their references to what vclean leaves behind.
void vgone(struct vnode* vp) {
    if (vn_lock(vp, LK_EXCLUSIVE) != 0) {
        // Already reclaimed.
        vrele(vp);
        return;
    }
    mutex_enter(vp->v_interlock);
    while (vp->v_iflag & VI_CHANGING) cv_wait(&vp->v_cv, vp->v_interlock);
    vp->v_iflag |= VI_CHANGING;
    vclean(vp);
    vrelel(vp, VRELEL_CHANGING_SET);
}

void vrevoke(struct vnode* vp) {
    mutex_enter(vp->v_interlock);
    if (vp->v_iflag & VI_CLEAN) {
        mutex_exit(vp->v_interlock);
        return;
    }
    if (vp->v_type != VBLK && vp->v_type != VCHR) {
        // vgone consumes a reference and the caller keeps its own, so one is added for it.
        atomic_inc_uint(&vp->v_usecount);
        mutex_exit(vp->v_interlock);
        vgone(vp);
        return;
    }
    // Read before anything is reclaimed, as the loop needs both after vp itself may have been
    // cleaned.
    const dev_t dev = spec_node_getrdev(vp);
    const enum vtype type = vp->v_type;
    mutex_exit(vp->v_interlock);
    // Each vnode of the device is revoked once.  While a file system is
    // mounted on the device, vclean leaves its vnodes in use alive but
    // anonymous on dead_mount (the file system keeps its own): the walk
    // passes over those, so it ends.
    struct vnode* vq;
    while (spec_node_lookup_revocable(type, dev, &vq) == 0) vgone(vq);
}

void exit_ttyvp_release(struct vnode* vp, bool revoke) {
    if (revoke) (void)VOP_REVOKE(vp, 0x0001);  // every alias of the device
    // The revocation leaves this reference alone, so it is dropped in either case.
    vrele(vp);
}

// Called with the interlock held, which is still held on return. Gives 0 for a live vnode, ENOENT
// for a reclaimed one, and EBUSY when cleaning is under way and the caller will not wait.
int vdead_check(struct vnode* vp, int flags) {
    if (vp->v_iflag & VI_XLOCK) {
        if (flags & VDEAD_NOWAIT) return EBUSY;
        while (vp->v_iflag & VI_XLOCK) cv_wait(&vp->v_cv, vp->v_interlock);
    }
    return (vp->v_iflag & VI_CLEAN) ? ENOENT : 0;
}

void vwakeup(struct buf* bp) {
    struct vnode* vp = bp->b_vp;
    if (vp == nullptr) return;
    if (--vp->v_numoutput < 0) vnpanic(vp, "%s: neg numoutput, vp %p", "vwakeup", vp);
    // Only the completion that brings the count to zero wakes waiters: of three writes in flight,
    // the third does.
    if (vp->v_numoutput == 0) cv_broadcast(&vp->v_cv);
}

void vrele_flush(void) {
    mutex_enter(&vrele_lock);
    if (vrele_pending != 0) {
        // Waiting ends when nothing is pending or when the thread has emptied its queue once, say
        // as the generation goes from 7 to 8. Without the second condition, vnodes of a suspended
        // mount would hold the caller until it resumed.
        const int gen = vrele_gen;
        while (vrele_pending != 0 && gen == vrele_gen) {
            // The thread sleeps on this same variable, so it is woken here instead of being left
            // to its timeout. It cannot run before cv_wait gives up the lock, so its answer is not
            // missed.
            cv_broadcast(&vrele_cv);
            cv_wait(&vrele_cv, &vrele_lock);
        }
    }
    mutex_exit(&vrele_lock);
}

// Returns the vnode referenced but not locked. On any error the result pointer stays null.
int vcache_get(struct mount* mp, const void* key, size_t key_len, struct vnode** vpp) {
    *vpp = nullptr;
    const uint32_t hash = vcache_hash(mp, key, key_len);
    for (;;) {
        mutex_enter(&vcache.lock);
        struct vcache_entry* ve = vcache_lookup(mp, key, key_len, hash);
        if (ve != nullptr && ve->ve_vnode != nullptr) {
            struct vnode* vp = ve->ve_vnode;
            // The interlock is taken before the cache lock goes, so the vnode found cannot be
            // removed and freed between the two. The order is cache lock, then interlock.
            mutex_enter(vp->v_interlock);
            mutex_exit(&vcache.lock);
            const int error = vget(vp, 0);
            if (error == ENOENT) continue;  // reclaimed meanwhile
            if (error != 0) return error;
            *vpp = vp;
            return 0;
        }
        mutex_exit(&vcache.lock);
        // The pause is 20 ms in ticks but at least one: hz 100 gives 2, while hz 10 gives 200 /
        // 1000 = 0, which is raised to 1.
        if (ve != nullptr) {
            // Another thread is loading or re-keying it.
            const int ticks = hz * 20 / 1000;
            (void)kpause("vcache", false, ticks > 0 ? ticks : 1, nullptr);
            continue;
        }

        int error = vfs_busy(mp, nullptr);
        if (error != 0) return error;
        struct vcache_entry* nve = vcache_entry_alloc(mp, key, key_len);
        struct vnode* vp = vnalloc(nullptr);
        mutex_enter(&vcache.lock);
        // The cache lock was free during the allocations, so another thread may have added the
        // key. The loser undoes everything and starts again, to find the winner's entry.
        if (vcache_lookup(mp, key, key_len, hash) != nullptr) {
            mutex_exit(&vcache.lock);
            pool_cache_put(vcache.pool, nve);
            vnfree_unused(vp);
            vfs_unbusy(mp, false, nullptr);
            continue;
        }
        // The entry goes in without a vnode, which makes others asking for this key pause while a
        // single thread loads it.
        bucket(*vcache_bucket_of(hash)).insert_head(nve);
        mutex_exit(&vcache.lock);

        // The vnode becomes reachable through its mount, and then through the cache, before
        // loading is over; the flag makes vget wait until the end.
        vnew_setflag(vp, VI_CHANGING);
        const void* new_key = nullptr;
        error = VFS_LOADVNODE(mp, vp, key, key_len, &new_key);
        if (error != 0) {
            mutex_enter(&vcache.lock);
            // Once the placeholder is gone, threads pausing on this key find nothing and try the
            // load themselves.
            bucket(*vcache_bucket_of(hash)).remove(nve);
            mutex_exit(&vcache.lock);
            pool_cache_put(vcache.pool, nve);
            vnfree_unused(vp);
            vfs_unbusy(mp, false, nullptr);
            return error;
        }
        vfs_insmntque(vp, mp);
        if (mp->mnt_iflag & IMNT_MPSAFE) vp->v_vflag |= VV_MPSAFE;
        vfs_unbusy(mp, true, nullptr);

        mutex_enter(&vcache.lock);
        nve->ve_vnode = vp;
        // The caller's key buffer may not outlast this call, so the entry switches to the key the
        // file system supplied. It must hold the same bytes and length, because the entry stays in
        // the bucket chosen by the first hash.
        nve->ve_key = new_key;
        mutex_exit(&vcache.lock);
        mutex_enter(vp->v_interlock);
        set_changing_done(vp);
        mutex_exit(vp->v_interlock);
        *vpp = vp;
        return 0;
    }
}

// First half of a key change: reserves the new key and turns the old entry into a placeholder.
// EEXIST leaves the old entry as it was; success must be followed by vcache_rekey_exit, or lookups
// of either key would go on pausing.
int vcache_rekey_enter(struct mount* mp, struct vnode* vp, const void* old_key, size_t old_key_len,
                       const void* new_key, size_t new_key_len) {
    const uint32_t old_hash = vcache_hash(mp, old_key, old_key_len);
    const uint32_t new_hash = vcache_hash(mp, new_key, new_key_len);
    struct vcache_entry* nve = vcache_entry_alloc(mp, new_key, new_key_len);
    mutex_enter(&vcache.lock);
    if (vcache_lookup(mp, new_key, new_key_len, new_hash) != nullptr) {
        mutex_exit(&vcache.lock);
        pool_cache_put(vcache.pool, nve);
        return EEXIST;
    }
    bucket(*vcache_bucket_of(new_hash)).insert_head(nve);
    struct vcache_entry* ove = vcache_lookup(mp, old_key, old_key_len, old_hash);
    if (ove == nullptr || ove->ve_vnode != vp) panic("vcache_rekey_enter: %p is not cached under its key", vp);
    // Both keys wait in vcache_get until the exit.
    ove->ve_vnode = nullptr;
    ove->ve_mount = mp;
    // The entry now compares through the caller's copy of the old key, so the file system can
    // change its own copy in the meantime. That buffer must last until the exit.
    ove->ve_key = old_key;
    ove->ve_key_len = old_key_len;
    mutex_exit(&vcache.lock);
    return 0;
}

void vcache_rekey_exit(struct mount* mp, struct vnode* vp, const void* old_key, size_t old_key_len,
                       const void* new_key, size_t new_key_len) {
    const uint32_t old_hash = vcache_hash(mp, old_key, old_key_len);
    const uint32_t new_hash = vcache_hash(mp, new_key, new_key_len);
    mutex_enter(&vcache.lock);
    struct vcache_entry* nve = vcache_lookup(mp, new_key, new_key_len, new_hash);
    struct vcache_entry* ove = vcache_lookup(mp, old_key, old_key_len, old_hash);
    // Both entries must still be the placeholders the enter step left; anything else means the two
    // calls were not paired.
    if (nve == nullptr || nve->ve_vnode != nullptr || ove == nullptr || ove->ve_vnode != nullptr)
        panic("vcache_rekey_exit: %p was not being re-keyed", vp);
    nve->ve_vnode = vp;
    nve->ve_mount = mp;
    // From now on the entry depends on this pointer, so it must be storage that lives as long as
    // the entry, not a temporary buffer.
    nve->ve_key = new_key;
    nve->ve_key_len = new_key_len;
    bucket(*vcache_bucket_of(old_hash)).remove(ove);
    mutex_exit(&vcache.lock);
    pool_cache_put(vcache.pool, ove);
}

void vcache_remove(struct mount* mp, const void* key, size_t key_len) {
    const uint32_t hash = vcache_hash(mp, key, key_len);
    mutex_enter(&vcache.lock);
    // A missing entry is accepted quietly. The call has to come before the memory behind the
    // entry's key is freed, since every lookup in that bucket may compare through it.
    struct vcache_entry* ve = vcache_lookup(mp, key, key_len, hash);
    if (ve != nullptr) bucket(*vcache_bucket_of(hash)).remove(ve);
    mutex_exit(&vcache.lock);
    if (ve != nullptr) pool_cache_put(vcache.pool, ve);
}

int vfs_drainvnodes(long target) {
    mutex_enter(&vnode_free_list_lock);
    while (numvnodes > target) {
        const int error = cleanvnode();
        // cleanvnode has already released the list lock. The hash table keeps its old size when
        // the target cannot be reached.
        if (error != 0) return error;
        mutex_enter(&vnode_free_list_lock);
    }
    mutex_exit(&vnode_free_list_lock);

    u_long newmask;
    // Sized from the current desiredvnodes, so a new value must be stored before this call.
    // Allocated before the cache lock is taken, as it may sleep.
    auto* newtab = static_cast<struct vcache_bucket*>(hashinit(desiredvnodes, HT_SLIST, true, &newmask));
    mutex_enter(&vcache.lock);
    struct vcache_bucket* oldtab = vcache.hashtab;
    const u_long oldmask = vcache.hashmask;
    vcache.hashtab = newtab;
    vcache.hashmask = newmask;
    // The mask is also the last index, hence <=: mask 3 means buckets 0 to 3.
    for (u_long i = 0; oldtab != nullptr && i <= oldmask; i++) {
        while (struct vcache_entry* ve = bucket(oldtab[i]).remove_head()) {
            // Each entry is hashed again from its own mount and key, placeholders included; the
            // old bucket number does not tell where it belongs under the new mask.
            const uint32_t hash = vcache_hash(ve->ve_mount, ve->ve_key, ve->ve_key_len);
            bucket(newtab[hash & newmask]).insert_head(ve);
        }
    }
    mutex_exit(&vcache.lock);
    // Freed without the lock: bucket addresses are worked out afresh under the cache lock, so
    // nobody still points into the old table.
    if (oldtab != nullptr) hashdone(oldtab, HT_SLIST, oldmask);
    return 0;
}

void vnpanic(struct vnode*, const char* fmt, ...) {
    char msg[256];
    va_list ap;
    va_start(ap, fmt);
    (void)vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    // Passed as an argument and not as the format, so a percent sign in the finished message is
    // printed as it is. Text beyond 255 characters is cut off.
    panic("%s", msg);
}

}  // extern "C"
