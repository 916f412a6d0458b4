// Version-1 quotas: one regular file per id type, named at quota-on and
// held open by the kernel until quota-off.  The file is an array of
// 32-byte records indexed by id; records are loaded into the in-core
// quota record when first needed and written back when released, at sync
// and at quota-off.

#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/quota.h"
#include "ufs/ufs/quota1.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufs_wapbl.h"
#include "ufs/ufs/ufsmount.h"

namespace {

// Charges block and inode usage to in-core quota records and keeps those records in step with the
// quota file. Quota-on opens the file, takes the grace periods from the record of id 0, installs
// the vnode in the mount and attaches records to inodes open for writing; quota-off detaches them
// and closes the file. In between, chk1 tests and changes the counts, dq1get fills a record and
// dq1sync writes it back. dqlock guards the Q1_OPENING and Q1_CLOSING bits, which let one switch
// per type run at a time; dq_lock guards a single record.
constexpr off_t kRecord = sizeof(struct dqblk);

const char* mntname(const struct ufs_mount_state* ms) { return ms->ms_mount->mnt_stat.f_mntonname; }

// Filter for the vnode walks. It runs before the walk has locked the vnode, so the walks repeat
// the same test once they hold the lock.
bool has_inode(void*, struct vnode* vp) { return vp->v_type != VNON && vp->v_data != nullptr; }

// Quota-on attaches records to these vnodes at once. Other inodes get theirs later, from the
// getinoquota call at the start of chk1.
bool open_for_writing(void* arg, struct vnode* vp) { return has_inode(arg, vp) && vp->v_writecount > 0; }

// The per-object-type view of a record: limits, count and time.
struct q1view {
    uint32_t* hard;
    uint32_t* soft;
    uint32_t* cur;
    uint32_t* time;
};

// The pointers lead into the record itself, so a store through the view changes the record. Hold
// dq_lock for as long as the view is used.
q1view view(struct dqblk* b, int objtype) {
    if (objtype == QUOTA_OBJTYPE_BLOCKS) return {&b->dqb_bhardlimit, &b->dqb_bsoftlimit, &b->dqb_curblocks, &b->dqb_btime};
    return {&b->dqb_ihardlimit, &b->dqb_isoftlimit, &b->dqb_curinodes, &b->dqb_itime};
}

// Returns a pointer, not a value, because the put command also stores a new grace period through
// it.
int64_t* grace_of(struct ufs_mount_state* ms, int type, int objtype) {
    return objtype == QUOTA_OBJTYPE_BLOCKS ? &ms->ms_quota.q1_block_grace[type] : &ms->ms_quota.q1_file_grace[type];
}

// A limit from a quota command as the file stores it.
uint32_t stored_limit(uint64_t limit) { return limit >= 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(limit + 1); }

// DQ_NOLIMITS sums up the four limits, where 0 means no limit. It has to be worked out again after
// a limit changes, as dq1get and the put command do.
void set_nolimits(struct dquot* dq) {
    const struct dqblk& b = dq->dq_blk;
    if (b.dqb_bhardlimit == 0 && b.dqb_bsoftlimit == 0 && b.dqb_ihardlimit == 0 && b.dqb_isoftlimit == 0)
        dq->dq_flags |= DQ_NOLIMITS;
    else
        dq->dq_flags &= ~DQ_NOLIMITS;
}

// dq_lock held.  Whether `change` more units of objtype fit the record.
int chkchg1(struct inode* ip, int64_t change, kauth_cred_t cred, int type, int objtype) {
    // Leaves the count alone: chk1 adds the units once the types it checks have agreed. What may
    // change here is the expiry time and the flags of the record.
    struct dquot* dq = ip->i_dquot[type];
    struct ufs_mount_state* ms = ip->i_mstate;
    const q1view v = view(&dq->dq_blk, objtype);
    // Added in 64 bits, since the 32-bit count could wrap: 4294967290 plus 10 would come out as 4
    // and pass every limit.
    const uint64_t n = uint64_t{*v.cur} + static_cast<uint64_t>(change);
    // Messages go to the terminal of the charging process, so they are printed just when that
    // process acts for the owner of the inode.
    const bool owner = ip->i_uid == kauth_cred_geteuid(cred);
    const uint16_t warned = DQ_WARN(objtype);
    const char* what = objtype == QUOTA_OBJTYPE_BLOCKS ? "disk" : "inode";
    // Limits are stored one too high, which is why equality refuses. A hard limit of 100 is stored
    // as 101: reaching 100 passes, since 101 <= 100 is false, and reaching 101 is refused.
    if (*v.hard != 0 && *v.hard <= n) {
        // The flag holds back repeated messages for the same record until chk1 clears it when
        // usage is released.
        if (!(dq->dq_flags & warned) && owner) {
            uprintf("\n%s: write failed, %s %s limit reached\n", mntname(ms), quotatypes[type], what);
            dq->dq_flags |= warned;
        }
        return EDQUOT;
    }
    if (*v.soft != 0 && *v.soft <= n) {
        const time_t now = time_second;
        // This charge is the one that crosses the soft limit, so it starts the grace period and is
        // allowed. With a stored soft limit of 101, going from 98 to 103 lands here; the next
        // charge finds 103 already past 101 and is judged by the time instead.
        if (*v.cur < *v.soft) {
            *v.time = static_cast<uint32_t>(now + *grace_of(ms, type, objtype));
            dq->dq_flags |= DQ_MODIFIED;
            if (owner)
                uprintf("\n%s: warning, %s %s\n", mntname(ms), quotatypes[type],
                        objtype == QUOTA_OBJTYPE_BLOCKS ? "disk quota exceeded" : "inode quota exceeded");
            return 0;
        }
        // Already over the soft limit: charges still pass until the expiry time lies in the past.
        if (now > static_cast<time_t>(*v.time)) {
            if (!(dq->dq_flags & warned) && owner) {
                uprintf("\n%s: write failed, %s %s\n", mntname(ms), quotatypes[type],
                        objtype == QUOTA_OBJTYPE_BLOCKS ? "disk quota exceeded for too long"
                                                        : "inode quota exceeded for too long");
                dq->dq_flags |= warned;
            }
            return EDQUOT;
        }
    }
    return 0;
}

// Common path of block and inode charges. Loading the records comes first, even for a change of 0,
// so such a call can be used just to attach them.
int chk1(struct inode* ip, int64_t change, kauth_cred_t cred, int flags, int objtype) {
    if (const int error = getinoquota(ip); error != 0) return error;
    if (change == 0) return 0;
    if (change < 0) {
        // A release is never refused. It also clears the warning flag, so that the next refusal is
        // reported again.
        for (struct dquot* dq : ip->i_dquot) {
            if (dq == nullptr) continue;
            mutex_enter(&dq->dq_lock);
            const q1view v = view(&dq->dq_blk, objtype);
            // Signed arithmetic lets the result drop below zero before it is cut off: a count of 3
            // with a change of -5 gives -2 and is stored as 0.
            const int64_t n = int64_t{*v.cur} + change;
            *v.cur = n < 0 ? 0 : static_cast<uint32_t>(n);
            dq->dq_flags &= ~DQ_WARN(objtype);
            dq->dq_flags |= DQ_MODIFIED;
            mutex_exit(&dq->dq_lock);
        }
        return 0;
    }
    if (!(flags & FORCE)) {
        // Checks the types before any count is raised. If the group refuses after the user has
        // agreed, neither count has moved.
        for (int type = 0; type < UFS_MAXQUOTAS; type++) {
            struct dquot* dq = ip->i_dquot[type];
            // An exempt credential skips the check, but the units are still counted in the second
            // pass below.
            if (dq == nullptr || quota_nolimit(cred, type, objtype)) continue;
            mutex_enter(&dq->dq_lock);
            const int error = chkchg1(ip, change, cred, type, objtype);
            mutex_exit(&dq->dq_lock);
            if (error != 0) return error;
        }
    }
    for (struct dquot* dq : ip->i_dquot) {
        if (dq == nullptr) continue;
        mutex_enter(&dq->dq_lock);
        const q1view v = view(&dq->dq_blk, objtype);
        // The count stops at 0xFFFFFFFF instead of wrapping round to a small number, which forced
        // and exempt charges could otherwise reach.
        const uint64_t n = uint64_t{*v.cur} + static_cast<uint64_t>(change);
        *v.cur = n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
        dq->dq_flags |= DQ_MODIFIED;
        mutex_exit(&dq->dq_lock);
    }
    return 0;
}

}  // namespace

extern "C" {

int chkdq1(struct inode* ip, int64_t change, kauth_cred_t cred, int flags) {
    return chk1(ip, change, cred, flags, QUOTA_OBJTYPE_BLOCKS);
}

int chkiq1(struct inode* ip, int32_t change, kauth_cred_t cred, int flags) {
    return chk1(ip, change, cred, flags, QUOTA_OBJTYPE_FILES);
}

int quota1_handle_cmd_quotaon(struct lwp* l, struct ufs_mount_state* ms, int type, const char* fname) {
    struct mount* mp = ms->ms_mount;
    kauth_cred_t cred = l->l_cred;
    // Both versions keep their open files in ms_quotavp, so they cannot be on at the same time.
    if (ms->ms_flags & MS_QUOTA_V2) {
        uprintf("%s: quotas v2 already enabled\n", mntname(ms));
        return EBUSY;
    }
    if (journaled(mp)) {
        kern::printf("%s: quota v1 cannot be used with -o log\n", mntname(ms));
        return EOPNOTSUPP;
    }

    // Only a regular file is opened: opening a device for writing has
    // effects of its own, and a directory would be refused as a
    // directory, not as the wrong type.  The check after the open catches
    // a name changed in between.
    struct vnode* probe = nullptr;
    int error = namei_simple_kernel(fname, NSM_FOLLOW_TRYEMULROOT, &probe);
    if (error != 0) return error;
    const bool regular = probe->v_type == VREG;
    vrele(probe);
    if (!regular) return EACCES;

    struct pathbuf* pb = pathbuf_create(fname);
    if (pb == nullptr) return ENOMEM;
    struct namei_request nd = {};
    nd.pathbuf = pb;
    nd.comp.cred = cred;
    nd.comp.flags = NL_TRY_EMULROOT;
    error = vn_open(&nd, FREAD | FWRITE, 0);
    pathbuf_destroy(pb);
    // A directory gets the same answer as any other file of the wrong type.
    if (error == EISDIR) return EACCES;
    if (error != 0) return error;
    struct vnode* vp = nd.result_vp;
    if (vp->v_type != VREG) {
        (void)VOP_UNLOCK(vp);
        (void)vn_close(vp, FREAD | FWRITE, cred);
        return EACCES;
    }
    (void)VOP_UNLOCK(vp);

    if (vp == ms->ms_quotavp[type]) {
        // Already on with this file: the second open is not kept.
        (void)vn_close(vp, FREAD | FWRITE, cred);
        return 0;
    }
    // Switching to another file turns the old one off first. With no file on, quota-off returns 0
    // at once, so a first quota-on takes the same path.
    if ((error = quota1_handle_cmd_quotaoff(l, ms, type)) != 0) {
        (void)vn_close(vp, FREAD | FWRITE, cred);
        return error;
    }

    // Another switch may have begun since quota-off let go of dqlock, so the state is waited for
    // again. Q1_OPENING then keeps others out while the steps below sleep without dqlock.
    mutex_enter(&dqlock);
    while (ms->ms_quota.q1_state[type] & (Q1_OPENING | Q1_CLOSING)) cv_wait(&dqcv, &dqlock);
    ms->ms_quota.q1_state[type] |= Q1_OPENING;
    mutex_exit(&dqlock);

    // The grace periods come first: records loaded by charges as soon as
    // the file is installed take their expiry times from them.  The
    // record of id 0 is read straight from the file, not yet installed.
    int64_t grace[QUOTA_NOBJTYPES] = {QUOTA_DEFAULT_GRACE, QUOTA_DEFAULT_GRACE};
    {
        struct dqblk b0;
        // An empty or short file leaves zeros here, which the tests below turn into the default
        // grace.
        memset(&b0, 0, sizeof b0);
        size_t resid = 0;
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        const int rerror = vn_rdwr(UIO_READ, vp, &b0, sizeof b0, 0, UIO_SYSSPACE, IO_NODELOCKED, cred, &resid, curlwp);
        (void)VOP_UNLOCK(vp);
        if (rerror == 0) {
            // Compared as signed: 0 and values with the top bit set keep the default period.
            if (int32_t(b0.dqb_btime) > 0) grace[QUOTA_OBJTYPE_BLOCKS] = b0.dqb_btime;
            if (int32_t(b0.dqb_itime) > 0) grace[QUOTA_OBJTYPE_FILES] = b0.dqb_itime;
        }
    }
    ms->ms_quota.q1_block_grace[type] = grace[QUOTA_OBJTYPE_BLOCKS];
    ms->ms_quota.q1_file_grace[type] = grace[QUOTA_OBJTYPE_FILES];

    mp->mnt_flag |= MNT_QUOTA;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    // Marks the file so that the vflush in quota1_umount, called with SKIPSYSTEM, passes over it
    // while it is still needed.
    vp->v_vflag |= VV_SYSTEM;
    (void)VOP_UNLOCK(vp);
    // This reference lives in ms_quotacred until quota-off frees it. Reads and writes of the file
    // use this credential, whoever is being charged.
    kauth_cred_hold(cred);
    mutex_enter(&dqlock);
    ms->ms_quotavp[type] = vp;
    ms->ms_quotacred[type] = cred;
    // Records of this type load from the file from now on.
    ms->ms_flags |= MS_QUOTA_V1;
    mutex_exit(&dqlock);

    struct vnode_iterator* marker = nullptr;
    vfs_vnode_iterator_init(mp, &marker);
    struct vnode* ivp;
    while ((ivp = vfs_vnode_iterator_next(marker, open_for_writing, nullptr)) != nullptr) {
        // A busy vnode is passed over rather than waited for; its inode picks up the record at its
        // next charge.
        if (vn_lock(ivp, LK_EXCLUSIVE | LK_NOWAIT) != 0) {
            vrele(ivp);
            continue;
        }
        if (ivp->v_type != VNON && ivp->v_data != nullptr && ivp->v_writecount > 0) error = getinoquota(VTOI(ivp));
        vput(ivp);
        if (error != 0) break;
    }
    vfs_vnode_iterator_destroy(marker);

    mutex_enter(&dqlock);
    // Q1_OPENING has to be cleared before the quota-off below, which waits for that bit and would
    // otherwise sleep for ever.
    ms->ms_quota.q1_state[type] &= ~Q1_OPENING;
    cv_broadcast(&dqcv);
    mutex_exit(&dqlock);
    if (error != 0) (void)quota1_handle_cmd_quotaoff(l, ms, type);
    return error;
}

// Detaches the type's records from the inodes, closes the file and clears the mount's state, in
// that order. Calling it for a type that is off does nothing and returns 0.
int quota1_handle_cmd_quotaoff(struct lwp* l, struct ufs_mount_state* ms, int type) {
    struct mount* mp = ms->ms_mount;
    mutex_enter(&dqlock);
    while (ms->ms_quota.q1_state[type] & (Q1_OPENING | Q1_CLOSING)) cv_wait(&dqcv, &dqlock);
    struct vnode* qvp = ms->ms_quotavp[type];
    if (qvp == nullptr) {
        mutex_exit(&dqlock);
        return 0;
    }
    // The walk and the close can sleep, so dqlock is dropped and this bit holds off other
    // switches. ms_quotavp stays set meanwhile, because dq1sync panics when it has a modified
    // record and no file.
    ms->ms_quota.q1_state[type] |= Q1_CLOSING;
    mutex_exit(&dqlock);

    struct vnode_iterator* marker = nullptr;
    vfs_vnode_iterator_init(mp, &marker);
    struct vnode* vp;
    while ((vp = vfs_vnode_iterator_next(marker, has_inode, nullptr)) != nullptr) {
        if (vn_lock(vp, LK_EXCLUSIVE) != 0) {
            vrele(vp);
            continue;
        }
        if (vp->v_type != VNON && vp->v_data != nullptr) {
            struct inode* ip = VTOI(vp);
            struct dquot* dq = ip->i_dquot[type];
            // The inode lets go of the pointer before the reference is dropped, so it is never
            // left pointing at a record it no longer holds.
            ip->i_dquot[type] = nullptr;
            dqrele(vp, dq);
        }
        vput(vp);
    }
    vfs_vnode_iterator_destroy(marker);

    (void)vn_lock(qvp, LK_EXCLUSIVE | LK_RETRY);
    qvp->v_vflag &= ~VV_SYSTEM;
    (void)VOP_UNLOCK(qvp);
    // A close error is handed to the caller at the end, but the state is still cleared.
    const int error = vn_close(qvp, FREAD | FWRITE, l->l_cred);

    mutex_enter(&dqlock);
    ms->ms_quotavp[type] = nullptr;
    kauth_cred_t cred = ms->ms_quotacred[type];
    ms->ms_quotacred[type] = nullptr;
    ms->ms_quota.q1_state[type] &= ~Q1_CLOSING;
    // The mount stays charged while the other type still has its file.
    const bool none = ms->ms_quotavp[UFS_USRQUOTA] == nullptr && ms->ms_quotavp[UFS_GRPQUOTA] == nullptr;
    if (none) ms->ms_flags &= ~MS_QUOTA_V1;
    cv_broadcast(&dqcv);
    mutex_exit(&dqlock);
    if (cred != nullptr) kauth_cred_free(cred);
    if (none) mp->mnt_flag &= ~MNT_QUOTA;
    return error;
}

int quota1_umount(struct mount* mp, int flags) {
    struct ufs_mount_state* ms = VFSTOUFS(mp);
    if (!(ms->ms_flags & MS_QUOTA_V1)) return 0;
    // Flushing the ordinary vnodes comes first. If one is busy the unmount fails here, with quotas
    // still on.
    if (const int error = vflush(mp, mp->mnt_syncer, SKIPSYSTEM | flags); error != 0) return error;
    for (int type = 0; type < UFS_MAXQUOTAS; type++) {
        if (ms->ms_quotavp[type] != nullptr) (void)quota1_handle_cmd_quotaoff(curlwp, ms, type);
    }
    return 0;
}

// The default id is served from record 0, whose time fields hold grace periods. Values are copied
// under dq_lock and the record is released before they are finished.
int quota1_handle_cmd_get(struct ufs_mount_state* ms, const struct quotakey* qk, struct quotaval* qv) {
    const int type = qk->qk_idtype;
    if (type < 0 || type >= QUOTA_NIDTYPES || qk->qk_objtype < 0 || qk->qk_objtype >= QUOTA_NOBJTYPES)
        return EINVAL;
    if (ms->ms_quotavp[type] == nullptr) return ENODEV;
    const bool defaults = qk->qk_id == QUOTA_DEFAULTID;
    struct dquot* dq = nullptr;
    if (const int error = dqget(nullptr, defaults ? 0 : qk->qk_id, ms, type, &dq); error != 0) return error;
    struct quotaval vals[QUOTA_NOBJTYPES];
    mutex_enter(&dq->dq_lock);
    dqblk_to_quotavals(&dq->dq_blk, &vals[QUOTA_OBJTYPE_BLOCKS], &vals[QUOTA_OBJTYPE_FILES]);
    const int32_t times[QUOTA_NOBJTYPES] = {int32_t(dq->dq_blk.dqb_btime), int32_t(dq->dq_blk.dqb_itime)};
    mutex_exit(&dq->dq_lock);
    dqrele(nullptr, dq);
    for (int o = 0; o < QUOTA_NOBJTYPES; o++) {
        // An ordinary id is told the grace its type runs on.
        vals[o].qv_grace = defaults ? (times[o] > 0 ? times[o] : QUOTA_DEFAULT_GRACE) : *grace_of(ms, type, o);
    }
    *qv = vals[qk->qk_objtype];
    return 0;
}

int quota1_handle_cmd_put(struct ufs_mount_state* ms, const struct quotakey* qk, const struct quotaval* qv) {
    const int type = qk->qk_idtype;
    const int objtype = qk->qk_objtype;
    if (type < 0 || type >= QUOTA_NIDTYPES || objtype < 0 || objtype >= QUOTA_NOBJTYPES) return EINVAL;
    if (ms->ms_quotavp[type] == nullptr) return ENODEV;
    const bool defaults = qk->qk_id == QUOTA_DEFAULTID;
    const uint32_t id = defaults ? 0 : qk->qk_id;
    struct dquot* dq = nullptr;
    if (const int error = dqget(nullptr, id, ms, type, &dq); error != 0) return error;
    mutex_enter(&dq->dq_lock);
    const q1view v = view(&dq->dq_blk, objtype);
    // Setting the grace for id 0 changes the record and the running value together, so that later
    // charges use it without a new quota-on. QUOTA_NOTIME leaves both as they are.
    if (id == 0 && qv->qv_grace != QUOTA_NOTIME) {
        *v.time = static_cast<uint32_t>(qv->qv_grace);
        *grace_of(ms, type, objtype) = static_cast<uint32_t>(qv->qv_grace);
    }
    if (!defaults) {
        // The old soft limit decides whether usage is newly over. With 500 in use, a new limit of
        // 400 (stored as 401) starts the grace period if the old stored limit was 0 or 601; if it
        // was 301, the period already running is kept.
        const uint32_t oldsoft = *v.soft;
        *v.hard = stored_limit(qv->qv_hard);
        *v.soft = stored_limit(qv->qv_soft);
        // The times of id 0 are the grace periods, never an expiry.
        if (id != 0 && *v.soft != 0 && *v.cur >= *v.soft && (oldsoft == 0 || oldsoft > *v.cur))
            *v.time = static_cast<uint32_t>(time_second + *grace_of(ms, type, objtype));
        if (*v.cur < *v.soft) dq->dq_flags &= ~DQ_WARN(objtype);
        set_nolimits(dq);
    }
    dq->dq_flags |= DQ_MODIFIED;
    mutex_exit(&dq->dq_lock);
    dqrele(nullptr, dq);
    return 0;
}

// Fills a fresh in-core record from the file. The record's place is the id times its size, so id
// 1000 is read at byte 32000.
int dq1get(struct vnode* vp, uint32_t id, struct ufs_mount_state* ms, int type, struct dquot* dq) {
    struct dqblk b;
    memset(&b, 0, sizeof b);
    size_t resid = 0;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    // A record beyond the end of the file (or cut short by it) reads as zeros.
    const int error = vn_rdwr(UIO_READ, vp, &b, sizeof b, static_cast<off_t>(id) * kRecord, UIO_SYSSPACE,
                              IO_NODELOCKED, ms->ms_quotacred[type], &resid, curlwp);
    (void)VOP_UNLOCK(vp);
    if (error != 0) return error;
    dq->dq_blk = b;
    set_nolimits(dq);
    // A zero time would look long expired to chkchg1 and refuse an id already over its soft limit,
    // so it gets a full grace period from now. Id 0 is left out, as its times are the periods
    // themselves.
    if (id != 0) {
        const time_t now = time_second;
        if (dq->dq_blk.dqb_btime == 0)
            dq->dq_blk.dqb_btime = static_cast<uint32_t>(now + ms->ms_quota.q1_block_grace[type]);
        if (dq->dq_blk.dqb_itime == 0)
            dq->dq_blk.dqb_itime = static_cast<uint32_t>(now + ms->ms_quota.q1_file_grace[type]);
    }
    return 0;
}

// Writes a modified record to its place in the file. q1sync calls it with dq_lock held, and the
// lock on the quota file is taken inside that.
int dq1sync(struct vnode*, struct dquot* dq) {
    if (dq == nullptr) panic("dq1sync: dquot");
    if (!(dq->dq_flags & DQ_MODIFIED)) return 0;
    struct ufs_mount_state* ms = dq->dq_mstate;
    struct vnode* qvp = ms->ms_quotavp[dq->dq_type];
    if (qvp == nullptr) panic("dq1sync: file");
    struct dqblk b = dq->dq_blk;
    size_t resid = 0;
    (void)vn_lock(qvp, LK_EXCLUSIVE | LK_RETRY);
    int error = vn_rdwr(UIO_WRITE, qvp, &b, sizeof b, static_cast<off_t>(dq->dq_id) * kRecord, UIO_SYSSPACE,
                        IO_NODELOCKED, ms->ms_quotacred[dq->dq_type], &resid, curlwp);
    // A write cut short reports no error of its own, just bytes left over.
    if (error == 0 && resid != 0) error = EIO;
    dq->dq_flags &= ~DQ_MODIFIED;
    (void)VOP_UNLOCK(qvp);
    return error;
}

// Reaches the records through the inodes that hold them. Vnodes locked by others are skipped, and
// write errors are dropped: the result is 0 either way.
int q1sync(struct mount* mp) {
    struct ufs_mount_state* ms = VFSTOUFS(mp);
    if (ms->ms_quotavp[UFS_USRQUOTA] == nullptr && ms->ms_quotavp[UFS_GRPQUOTA] == nullptr) return 0;
    struct vnode_iterator* marker = nullptr;
    vfs_vnode_iterator_init(mp, &marker);
    struct vnode* vp;
    while ((vp = vfs_vnode_iterator_next(marker, has_inode, nullptr)) != nullptr) {
        // The quota files carry no records, and are locked by the writes.
        if (vp == ms->ms_quotavp[UFS_USRQUOTA] || vp == ms->ms_quotavp[UFS_GRPQUOTA] ||
            vn_lock(vp, LK_EXCLUSIVE | LK_NOWAIT) != 0) {
            vrele(vp);
            continue;
        }
        if (vp->v_type != VNON && vp->v_data != nullptr) {
            for (struct dquot* dq : VTOI(vp)->i_dquot) {
                if (dq == nullptr) continue;
                mutex_enter(&dq->dq_lock);
                if (dq->dq_flags & DQ_MODIFIED) (void)dq1sync(vp, dq);
                mutex_exit(&dq->dq_lock);
            }
        }
        vput(vp);
    }
    vfs_vnode_iterator_destroy(marker);
    return 0;
}

}  // extern "C"
