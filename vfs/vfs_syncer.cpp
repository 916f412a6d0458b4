// The syncer (sys/syncer.h): the wheel of delayed vnodes, the "ioflush"
// thread that turns it once a second, and the per-mount syncer vnodes.

#include "sys/syncer.h"

#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "vfs/miscfs/genfs/genfs.h"

namespace {

using slotq = itailq<&vnode::v_synclist>;

// Where successive syncer vnodes land (see vfs_allocate_syncvnode); reset
// with the wheel.
struct {
    int start, incr, next;
} syncer_spread;

constexpr int kVfsNode = 3;  // vfs

// The delay a mount's syncer vnode is requeued with.
time_t mount_syncdelay(const struct mount* mp) { return mp->mnt_wapbl != nullptr ? metadelay : syncdelay; }

// syncer_data_lock held, vp off the wheel.  A delay beyond the wheel is
// cut to its end; a negative one (a tunable set below zero) means the next
// pass, never a slot before the wheel.
void vn_syncer_insert(struct vnode* vp, time_t delay) REQUIRES(syncer_data_lock) {
    if (delay > syncer_maxdelay - 2) delay = syncer_maxdelay - 2;
    if (delay < 0) delay = 0;
    const int slot = static_cast<int>((syncer_delayno + delay) % syncer_last);
    vp->v_synclist_slot = slot;
    slotq(syncer_workitem_pending[slot]).insert_tail(vp);
}

// syncer_data_lock held, vp on the wheel: VI_ONWORKLST is set and stays
// so, which needs no interlock.
void vn_syncer_move(struct vnode* vp, time_t delay) REQUIRES(syncer_data_lock) {
    slotq(syncer_workitem_pending[vp->v_synclist_slot]).remove(vp);
    vn_syncer_insert(vp, delay);
}

}  // namespace

extern "C" {

time_t syncdelay = 30;
time_t filedelay = 30;
time_t dirdelay = 15;
time_t metadelay = 10;
int lockdelay = 1;

int syncer_maxdelay = 32;
int syncer_last;
int syncer_delayno;
struct synclist* syncer_workitem_pending;
kmutex_t syncer_mutex;
kmutex_t syncer_data_lock;

void vn_initialize_syncerd(void) {
    // Permanent nodes: no log, nothing ever takes them down.
    const struct sysctlnode* rnode = nullptr;
    (void)sysctl_createv(nullptr, 0, nullptr, &rnode, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "sync",
                         "syncer options", nullptr, 0, nullptr, 0, kVfsNode, SYSCTL_OP_CREATE, SYSCTL_PATH_END);
    if (rnode != nullptr) {
        static const struct {
            const char* name;
            const char* desc;
            time_t* var;
        } tunables[] = {
            {"delay", "max time to delay syncing data", &syncdelay},
            {"filedelay", "time to delay syncing files", &filedelay},
            {"dirdelay", "time to delay syncing directories", &dirdelay},
            {"metadelay", "time to delay syncing metadata", &metadelay},
        };
        for (const auto& t : tunables)
            (void)sysctl_createv(nullptr, 0, &rnode, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE,
                                 SYSCTL_T_QUAD, t.name, t.desc, nullptr, 0, t.var, 0, SYSCTL_OP_CREATE,
                                 SYSCTL_PATH_END);
    }

    const int last = syncer_maxdelay + 2;
    if (syncer_workitem_pending != nullptr && syncer_last != last) {
        kmem_free(syncer_workitem_pending, sizeof(struct synclist) * static_cast<size_t>(syncer_last));
        syncer_workitem_pending = nullptr;
    }
    syncer_last = last;
    if (syncer_workitem_pending == nullptr)
        syncer_workitem_pending =
            static_cast<struct synclist*>(kmem_alloc(sizeof(struct synclist) * static_cast<size_t>(last), KM_SLEEPOK));
    for (int i = 0; i < last; i++) slotq(syncer_workitem_pending[i]).init();
    syncer_delayno = 0;
    syncer_spread = {};
    mutex_init(&syncer_mutex, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&syncer_data_lock, MUTEX_DEFAULT, SPL_NONE);
}

void vn_syncer_add_to_worklist(struct vnode* vp, int delay) {
    mutex_guard g(&syncer_data_lock);
    if (vp->v_iflag & VI_ONWORKLST) {
        vn_syncer_move(vp, delay);
    } else {
        vp->v_iflag |= VI_ONWORKLST;
        vn_syncer_insert(vp, delay);
    }
}

void vn_syncer_remove_from_worklist(struct vnode* vp) {
    mutex_enter(&syncer_data_lock);
    if (vp->v_iflag & VI_ONWORKLST) {
        vp->v_iflag &= ~VI_ONWORKLST;
        slotq(syncer_workitem_pending[vp->v_synclist_slot]).remove(vp);
    }
    mutex_exit(&syncer_data_lock);
}

void sched_sync(void*) {
    for (;;) {
        mutex_enter(&syncer_mutex);
        mutex_enter(&syncer_data_lock);
        const time_t starttime = time_second;

        slotq q(syncer_workitem_pending[syncer_delayno]);
        if (++syncer_delayno >= syncer_last) syncer_delayno = 0;

        while (struct vnode* vp = q.first()) {
            bool synced = false;
            // The normal order is interlock before syncer_data_lock: only try.
            if (mutex_tryenter(vp->v_interlock)) {
                mutex_exit(&syncer_data_lock);
                if (vget(vp, LK_EXCLUSIVE | LK_NOWAIT) == 0) {
                    // Write-back errors are the file system's to report;
                    // the syncer only keeps the data moving.
                    (void)VOP_FSYNC(vp, curlwp->l_cred, FSYNC_LAZY, 0, 0);
                    synced = true;
                    vput(vp);
                }
                mutex_enter(&syncer_data_lock);
            }
            // Still first: the write-back left it dirty or it could not be
            // locked.  Either way it leaves this slot.
            if (q.first() == vp) vn_syncer_move(vp, synced ? syncdelay : lockdelay);
        }
        mutex_exit(&syncer_mutex);

        // A pass longer than a second starts the next one at once.
        if (time_second == starttime) (void)kpause("syncer", false, hz, &syncer_data_lock);
        mutex_exit(&syncer_data_lock);
    }
}

int vfs_allocate_syncvnode(struct mount* mp) {
    struct vnode* vp = nullptr;
    const int error = getnewvnode(VT_VFS, mp, sync_vnodeop_p, nullptr, &vp);
    if (error != 0) return error;
    vp->v_writecount = 1;
    vp->v_type = VNON;

    // Scatter the mounts' syncer vnodes over the wheel: 16, 8, 24, 4, 12,
    // 20, 28, 2, 6, ...
    auto& s = syncer_spread;
    s.next += s.incr;
    if (s.next == 0 || s.next > syncer_maxdelay) {
        s.start /= 2;
        s.incr /= 2;
        if (s.start == 0) {
            s.start = syncer_maxdelay / 2;
            s.incr = syncer_maxdelay;
        }
        s.next = s.start;
    }
    const time_t d = mount_syncdelay(mp);
    mutex_enter(vp->v_interlock);
    vn_syncer_add_to_worklist(vp, d > 0 ? static_cast<int>(s.next % d) : 0);
    mutex_exit(vp->v_interlock);
    mp->mnt_syncer = vp;
    return 0;
}

void vfs_deallocate_syncvnode(struct mount* mp) {
    struct vnode* vp = mp->mnt_syncer;
    mp->mnt_syncer = nullptr;
    if (vp == nullptr) return;
    mutex_enter(vp->v_interlock);
    vn_syncer_remove_from_worklist(vp);
    vp->v_writecount = 0;
    mutex_exit(vp->v_interlock);
    vgone(vp);
}

int sync_fsync(void* v) {
    auto* ap = static_cast<struct vop_fsync_args*>(v);
    struct vnode* syncvp = ap->a_vp;
    struct mount* mp = syncvp->v_mount;
    // Only the syncer's own lazy pass: a user's sync reaches the file
    // systems directly.
    if ((ap->a_flags & FSYNC_LAZY) == 0) return 0;

    mutex_enter(syncvp->v_interlock);
    vn_syncer_add_to_worklist(syncvp, static_cast<int>(mount_syncdelay(mp)));
    mutex_exit(syncvp->v_interlock);

    // A mount on its way out is not synced.
    if (vfs_busy(mp, nullptr) == 0) {
        (void)VFS_SYNC(mp, MNT_LAZY, ap->a_cred);
        vfs_unbusy(mp, false, nullptr);
    }
    return 0;
}

int sync_inactive(void* v) {
    auto* ap = static_cast<struct vop_inactive_args*>(v);
    (void)VOP_UNLOCK(ap->a_vp);
    return 0;
}

int sync_reclaim(void*) { return 0; }

int sync_print(void*) {
    printf("syncer vnode\n");
    return 0;
}

int (**sync_vnodeop_p)(void*);

}  // extern "C"

namespace {
const struct vnodeopv_entry_desc sync_vnodeop_entries[] = {
    {&vop_default_desc, vn_default_error}, {&vop_close_desc, genfs_nullop},
    {&vop_fsync_desc, sync_fsync},         {&vop_inactive_desc, sync_inactive},
    {&vop_reclaim_desc, sync_reclaim},     {&vop_lock_desc, genfs_nolock},
    {&vop_unlock_desc, genfs_nounlock},    {&vop_print_desc, sync_print},
    {&vop_islocked_desc, genfs_noislocked}, {&vop_putpages_desc, genfs_null_putpages},
    {nullptr, nullptr},
};
}  // namespace

extern "C" const struct vnodeopv_desc sync_vnodeop_opv_desc = {&sync_vnodeop_p, sync_vnodeop_entries};
