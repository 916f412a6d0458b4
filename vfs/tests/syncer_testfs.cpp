// The syncer and transaction tests' file system (vfs/tests/syncer_testfs.h).

#include "vfs/tests/syncer_testfs.h"

#include "lib/libkern/libkern.h"
#include "sys/clock_intr.h"
#include "sys/errno.h"
#include "sys/fstrans.h"
#include "sys/syncer.h"
#include "sys/systm.h"
#include "sys/vnode_if.h"
#include "vfs/miscfs/genfs/genfs.h"

namespace synctest {

state st;
// The operations vector, filled through opv_desc when the type is attached; vnode needs it, so
// mount must come first.
int (**vnodeop_p)(void*);

namespace {

// The vnode arrives locked and leaves unlocked. Declining the recycle lets it stay cached after
// its last reference goes.
int inactive(void* v) {
    auto* ap = static_cast<struct vop_inactive_args*>(v);
    *ap->a_recycle = false;
    return VOP_UNLOCK(ap->a_vp);
}

int reclaim(void* v) {
    struct vnode* vp = static_cast<struct vop_reclaim_args*>(v)->a_vp;
    // Whatever was dirty is thrown away with the vnode.
    vn_syncer_remove_from_worklist(vp);
    return 0;
}

// There are no pages to write, but the interlock the caller holds must still be released.
int putpages(void* v) {
    mutex_exit(static_cast<struct vop_putpages_args*>(v)->a_vp->v_interlock);
    return 0;
}

int fsync(void* v) {
    auto* ap = static_cast<struct vop_fsync_args*>(v);
    // The first 64 calls are recorded while nfsyncs goes on counting: after 70 calls it is 70 and
    // the last six have no record.
    if (st.nfsyncs < 64) st.fsyncs[st.nfsyncs] = {ap->a_vp, ap->a_flags, static_cast<int>(hardclock_ticks)};
    st.nfsyncs++;
    // Cleaning does not depend on fsync_error, so a test can have an fsync that fails and still
    // takes the vnode off the worklist.
    if (st.fsync_cleans) {
        mutex_enter(ap->a_vp->v_interlock);
        vn_syncer_remove_from_worklist(ap->a_vp);
        mutex_exit(ap->a_vp->v_interlock);
    }
    return st.fsync_error;
}

// Operations not named here fall to the default entry, which returns an error. The null pair ends
// the table.
const struct vnodeopv_entry_desc entries[] = {
    {&vop_default_desc, vn_default_error}, {&vop_lock_desc, genfs_lock},     {&vop_unlock_desc, genfs_unlock},
    {&vop_islocked_desc, genfs_islocked},  {&vop_inactive_desc, inactive},   {&vop_reclaim_desc, reclaim},
    {&vop_putpages_desc, putpages},        {&vop_fsync_desc, fsync},         {nullptr, nullptr},
};
const struct vnodeopv_desc opv_desc = {&vnodeop_p, entries};
const struct vnodeopv_desc* const opv_descs[] = {&opv_desc, nullptr};

int sync(struct mount*, int waitfor, kauth_cred_t) {
    st.syncs++;
    st.sync_waitfor = waitfor;
    return 0;
}

// Suspension as a file system that supports it does it: no new shared
// transactions, then nothing but the suspender; back to normal on resume
// or on a failed step.
int suspendctl(struct mount* mp, int cmd) {
    // The injected error applies to a resume as well as to a suspend, and leaves the transaction
    // state alone.
    if (st.suspendctl_error != 0) return st.suspendctl_error;
    switch (cmd) {
        case SUSPEND_SUSPEND: {
            int error = fstrans_setstate(mp, FSTRANS_SUSPENDING);
            if (error == 0) error = fstrans_setstate(mp, FSTRANS_SUSPENDED);
            // Undo a half-made suspension, or new transactions would stay blocked. The result of
            // the undo is dropped so that the caller gets the first error.
            if (error != 0) (void)fstrans_setstate(mp, FSTRANS_NORMAL);
            return error;
        }
        case SUSPEND_RESUME:
            return fstrans_setstate(mp, FSTRANS_NORMAL);
        default:
            return EINVAL;
    }
}

int quotactl(struct mount*, struct quotactl_args* args) {
    st.quotactl_calls++;
    // A shallow copy: pointers inside the record still lead to the caller's storage.
    st.quotactl_last = *args;
    return st.quotactl_result;
}

// Being constexpr, it lets vfsops be initialised at compile time, before any constructor runs.
// Members not set here stay null.
constexpr struct vfsops make_vfsops() {
    struct vfsops v{};
    v.vfs_name = "synctestfs";
    v.vfs_sync = sync;
    v.vfs_suspendctl = suspendctl;
    v.vfs_quotactl = quotactl;
    v.vfs_opv_descs = opv_descs;
    return v;
}

}  // namespace

struct vfsops vfsops = make_vfsops();

struct mount* mount(const char* path, bool trans) {
    // A successful lookup by name takes a reference on the type, which is given back at once; it
    // was wanted just as a test for "already attached".
    if (vfs_getopsbyname(vfsops.vfs_name) == nullptr) (void)vfs_attach(&vfsops);
    else vfs_delref(&vfsops);
    st = {};
    struct mount* mp = vfs_mountalloc(&vfsops, nullptr);
    strlcpy(mp->mnt_stat.f_mntonname, path, sizeof mp->mnt_stat.f_mntonname);
    // vfs_mountalloc returns the mount busy; release that here, as the tests expect it idle.
    vfs_unbusy(mp, false, nullptr);
    if (trans && fstrans_mount(mp) != 0) panic("synctest: no transactions");
    return mp;
}

// The type VT_NON suits a vnode with no file-system node behind it. A failure panics, so callers
// need not check for null.
struct vnode* vnode(struct mount* mp, enum vtype type) {
    struct vnode* vp = nullptr;
    if (getnewvnode(VT_NON, mp, vnodeop_p, nullptr, &vp) != 0) panic("synctest: no vnode");
    vp->v_type = type;
    return vp;
}

int fsyncs_of(const struct vnode* vp) {
    int n = 0;
    // Bounded by the array as well as by the count, so calls after the 64th are not seen here.
    for (int i = 0; i < st.nfsyncs && i < 64; i++)
        if (st.fsyncs[i].vp == vp) n++;
    return n;
}

}  // namespace synctest
