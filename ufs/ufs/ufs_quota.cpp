// Disk quotas, the part both storage versions share: the cache of in-core
// quota records, their attachment to inodes, the charge entry points of
// the allocation code, the limit evaluation and the quota commands.

#include "ufs/ufs/quota.h"

#include "lib/libkern/hash.h"
#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/pool.h"
#include "sys/quotactl.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"

extern "C" {

// Indexed by quota id type: the bounds checks against QUOTA_NIDTYPES in quota_handle_cmd protect
// this lookup, and the STAT reply announces the same count.
const char* const quotatypes[QUOTA_NIDTYPES] = {"user", "group"};
const char* const limnames[QUOTA_NOBJTYPES] = {"block", "file"};

// Guards the hash table and the reference counts of the records. Where both locks are needed, a
// record's dq_lock is taken before dqlock; dqget reverses this just for a record it has created
// and not yet let anyone else see.
kmutex_t dqlock;
kcondvar_t dqcv;

}  // extern "C"

namespace {

struct dqhashhead {
    struct dquot* lh_first;
};

// Guarded by dqlock.
struct dqhashhead* dqhashtbl;
// The index mask hashinit returned, not a hash value: it is also the index of the last chain, so a
// full walk runs from 0 up to and including it.
u_long dqhash;
pool_cache_t dquot_cache;

// Mixes the quota file's vnode address, less its low 8 bits, with the id. A vnode at 0x12300 and
// id 5 give 0x123 + 5 = 0x128, which a mask of 0xff turns into chain 0x28. The table and mask are
// parameters so that dqreinit can place records in a table that is not yet installed.
struct dqhashhead* dqhashchain(const struct vnode* dqvp, uint32_t id, struct dqhashhead* tbl, u_long mask) {
    return &tbl[((reinterpret_cast<uintptr_t>(dqvp) >> 8) + id) & mask];
}

using dq_chain = ilist<&dquot::dq_link>;

// Does not look for duplicates: dqget repeats its lookup under dqlock before it gets here.
void dq_insert(struct dqhashhead* head, struct dquot* dq) { dq_chain(*head).insert_head(dq); }

// Whether dq is on a hash chain: one that failed to load, or is being
// freed, is not.
bool dq_hashed(struct dquot* dq) { return dq_chain::linked(dq); }

// Harmless on a record that is already off its chain, so a waiter can release one whose load
// failed. Resetting the entry after removal is what makes dq_hashed answer false from then on.
void dq_unlink(struct dquot* dq) {
    if (!dq_hashed(dq)) return;
    dq_chain::remove(dq);
    dq_chain::init_entry(dq);
}

// dqlock held.
struct dquot* dq_lookup(struct vnode* dqvp, uint32_t id) {
    for (struct dquot* dq : dq_chain(*dqhashchain(dqvp, id, dqhashtbl, dqhash))) {
        // The id alone is not enough: user 100 and group 100, or the same id on two mounts, are
        // different records that may share a chain. The quota file's vnode tells them apart.
        if (dq->dq_id == id && dq->dq_mstate->ms_quotavp[dq->dq_type] == dqvp) return dq;
    }
    return nullptr;
}

// The record must be off its chain, without references and with dq_lock released, since the lock
// is destroyed here.
void dq_free(struct dquot* dq) {
    mutex_destroy(&dq->dq_lock);
    pool_cache_put(dquot_cache, dq);
}

bool any_quotas(const struct ufs_mount_state* ms) { return (ms->ms_flags & (MS_QUOTA_V1 | MS_QUOTA_V2)) != 0; }

// Both types may come straight from a quota command and are signed, so negative values are
// rejected as well as too large ones.
bool valid_key(const struct quotakey* qk) {
    return qk->qk_idtype >= 0 && qk->qk_idtype < QUOTA_NIDTYPES && qk->qk_objtype >= 0 &&
           qk->qk_objtype < QUOTA_NOBJTYPES;
}

}  // namespace

extern "C" {

// Has to run before any other function here that takes dqlock or allocates a record.
void dqinit(void) {
    mutex_init(&dqlock, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&dqcv, "quota");
    dqhashtbl = static_cast<struct dqhashhead*>(hashinit(static_cast<u_int>(desiredvnodes), HT_LIST, true, &dqhash));
    dquot_cache = pool_cache_init(sizeof(struct dquot), 0, 0, 0, "ufsdq", nullptr, SPL_NONE, nullptr, nullptr,
                                  nullptr);
}

// Rehashes all cached records into a table sized from the current desiredvnodes. The new table is
// allocated before dqlock is taken, because that allocation may sleep.
void dqreinit(void) {
    u_long mask;
    auto* tbl = static_cast<struct dqhashhead*>(hashinit(static_cast<u_int>(desiredvnodes), HT_LIST, true, &mask));
    mutex_enter(&dqlock);
    struct dqhashhead* old = dqhashtbl;
    const u_long oldmask = dqhash;
    for (u_long i = 0; i <= oldmask; i++) {
        // Each pass takes the head off the old chain, so the loop ends when the chain is empty; no
        // iterator has to survive the relinking. Records keep their address and reference count,
        // so pointers held by inodes stay valid.
        while (struct dquot* dq = dq_chain(old[i]).first()) {
            dq_unlink(dq);
            dq_insert(dqhashchain(dq->dq_mstate->ms_quotavp[dq->dq_type], dq->dq_id, tbl, mask), dq);
        }
    }
    // Table and mask change together under dqlock; a lookup that paired one with the other's old
    // value could miss records or index past the end.
    dqhashtbl = tbl;
    dqhash = mask;
    mutex_exit(&dqlock);
    hashdone(old, HT_LIST, oldmask);
}

// Tears down in the reverse order of dqinit. All records must have been released by then, as the
// pool they came from goes first.
void dqdone(void) {
    pool_cache_destroy(dquot_cache);
    hashdone(dqhashtbl, HT_LIST, dqhash);
    cv_destroy(&dqcv);
    mutex_destroy(&dqlock);
}

void ufsquota_init(struct inode* ip) {
    ip->i_dquot[UFS_USRQUOTA] = nullptr;
    ip->i_dquot[UFS_GRPQUOTA] = nullptr;
}

// Detaches both records when the inode goes away. Each slot is cleared before its reference is
// dropped, so the inode never points at a record that dqrele may already have freed. Empty slots
// are fine, as dqrele ignores null.
void ufsquota_free(struct inode* ip) {
    for (struct dquot*& dq : ip->i_dquot) {
        struct dquot* old = dq;
        dq = nullptr;
        dqrele(ITOV(ip), old);
    }
}

// Returns a referenced record for (quota file, id) in *dqp, from the cache or loaded from the
// quota file; the caller gives it back with dqrele. ENODEV means that quotas of this type are off
// or being closed, and *dqp stays null on every error.
int dqget(struct vnode* vp, uint32_t id, struct ufs_mount_state* ms, int type, struct dquot** dqp) {
    *dqp = nullptr;
    if (type < 0 || type >= QUOTA_NIDTYPES) return EINVAL;
    for (;;) {
        mutex_enter(&dqlock);
        struct vnode* dqvp = ms->ms_quotavp[type];
        if (!any_quotas(ms) || dqvp == nullptr ||
            ((ms->ms_flags & MS_QUOTA_V1) && (ms->ms_quota.q1_state[type] & Q1_CLOSING))) {
            mutex_exit(&dqlock);
            return ENODEV;
        }
        if (struct dquot* dq = dq_lookup(dqvp, id)) {
            // The reference is taken before dqlock is dropped; without it the record could be
            // freed while this thread waits for dq_lock.
            dq->dq_refcnt++;
            mutex_exit(&dqlock);
            // The loader holds dq_lock until the record is filled; one that
            // failed to load was unlinked and is not to be used.
            mutex_enter(&dq->dq_lock);
            const bool loaded = dq_hashed(dq);
            mutex_exit(&dq->dq_lock);
            if (loaded) {
                *dqp = dq;
                return 0;
            }
            // The failed loader has taken the record off its chain, so the next round will not
            // find it again and this caller tries the load itself.
            dqrele(vp, dq);
            continue;
        }
        mutex_exit(&dqlock);

        // The allocation may sleep, so it happens without dqlock. The state seen above may be
        // stale afterwards, hence the second check below.
        auto* ndq = static_cast<struct dquot*>(pool_cache_get(dquot_cache, PR_SLEEPOK));
        memset(ndq, 0, sizeof *ndq);
        ndq->dq_id = id;
        ndq->dq_mstate = ms;
        ndq->dq_type = static_cast<uint16_t>(type);
        mutex_init(&ndq->dq_lock, MUTEX_DEFAULT, SPL_NONE);

        mutex_enter(&dqlock);
        if (ms->ms_quotavp[type] != dqvp || dq_lookup(dqvp, id) != nullptr) {
            // Raced with another loader or with quota-off: start over.
            mutex_exit(&dqlock);
            dq_free(ndq);
            continue;
        }
        dq_insert(dqhashchain(dqvp, id, dqhashtbl, dqhash), ndq);
        // Still under dqlock, so no lookup can see the record with a count of zero.
        ndq->dq_refcnt = 1;
        // Taken before dqlock is released: from the moment others can find the record, they block
        // on dq_lock until the load is over. This cannot deadlock, as nobody else can hold the
        // lock of a record that was invisible until now.
        mutex_enter(&ndq->dq_lock);
        mutex_exit(&dqlock);
        const int error = (ms->ms_flags & MS_QUOTA_V2) ? dq2get(dqvp, id, ms, type, ndq)
                                                        : dq1get(dqvp, id, ms, type, ndq);
        if (error != 0) {
            mutex_enter(&dqlock);
            // Unlinking while dq_lock is still held lets the waiters see, once they get the lock,
            // that the load failed.
            dq_unlink(ndq);
            const bool last = --ndq->dq_refcnt == 0;
            mutex_exit(&dqlock);
            mutex_exit(&ndq->dq_lock);
            // Waiters may have added references meanwhile. If so, the last of them frees the
            // record through dqrele.
            if (last) dq_free(ndq);
            return error;
        }
        mutex_exit(&ndq->dq_lock);
        *dqp = ndq;
        return 0;
    }
}

// The caller must already own a reference, which keeps the record from being freed before the
// count goes up. The assertion catches a count that wrapped to zero.
void dqref(struct dquot* dq) {
    mutex_enter(&dqlock);
    dq->dq_refcnt++;
    KASSERT(dq->dq_refcnt > 0);
    mutex_exit(&dqlock);
}

// Drops one reference, and with the last one writes back a modified version-1 record and frees it.
// May sleep, and takes dq_lock itself, so the caller must not hold it.
void dqrele(struct vnode* vp, struct dquot* dq) {
    if (dq == nullptr) return;
    mutex_enter(&dq->dq_lock);
    mutex_enter(&dqlock);
    for (;;) {
        if (dq->dq_refcnt > 1) {
            dq->dq_refcnt--;
            mutex_exit(&dqlock);
            mutex_exit(&dq->dq_lock);
            return;
        }
        if (!(dq->dq_flags & DQ_MODIFIED)) break;
        // A version-1 record whose file is already closed has nowhere to
        // go; every other modified record is written back first.
        if (!(dq->dq_mstate->ms_flags & MS_QUOTA_V1) || dq->dq_mstate->ms_quotavp[dq->dq_type] == nullptr ||
            !dq_hashed(dq)) {
            dq->dq_flags &= ~DQ_MODIFIED;
            break;
        }
        // The write runs without dqlock but with dq_lock and the reference still held. A lookup
        // may take a new reference meanwhile, so the loop then tests the count and the modified
        // flag again.
        mutex_exit(&dqlock);
        (void)dq1sync(vp, dq);
        mutex_enter(&dqlock);
    }
    // Done in the same dqlock hold that saw the count at one, so no lookup can pick the record up
    // between the decision and the removal.
    dq_unlink(dq);
    dq->dq_refcnt = 0;
    mutex_exit(&dqlock);
    mutex_exit(&dq->dq_lock);
    dq_free(dq);
}

// Makes the inode's records match its current owner and group, replacing one whose id has changed.
// On an error, records already attached stay on the inode.
int getinoquota(struct inode* ip) {
    struct ufs_mount_state* ms = ip->i_mstate;
    struct vnode* vp = ITOV(ip);
    // The quota files themselves carry no records; charging them would make quota updates depend
    // on quotas in turn.
    if (vp == ms->ms_quotavp[UFS_USRQUOTA] || vp == ms->ms_quotavp[UFS_GRPQUOTA]) return 0;
    const uint32_t ids[UFS_MAXQUOTAS] = {ip->i_uid, ip->i_gid};
    for (int type = 0; type < UFS_MAXQUOTAS; type++) {
        struct dquot* dq = ip->i_dquot[type];
        if (dq != nullptr && dq->dq_id != ids[type]) {
            ip->i_dquot[type] = nullptr;
            dqrele(vp, dq);
        }
        if (ip->i_dquot[type] == nullptr) {
            const int error = dqget(vp, ids[type], ms, type, &ip->i_dquot[type]);
            // ENODEV leaves the slot null and is not an error: one type may be enabled without the
            // other.
            if (error != 0 && error != ENODEV) return error;
        }
    }
    return 0;
}

int qsync(struct mount* mp) {
    struct ufs_mount_state* ms = VFSTOUFS(mp);
    if (ms->ms_flags & MS_QUOTA_V1) return q1sync(mp);
    if (ms->ms_flags & MS_QUOTA_V2) return q2sync(mp);
    return 0;
}

int chkdq(struct inode* ip, int64_t change, kauth_cred_t cred, int flags) {
    // A charge may sleep on quota-file I/O and takes the records' locks,
    // which the quota-file growth holds while it allocates.
    KASSERT(!mutex_owned(&ip->i_mstate->ms_lock));
    // Snapshots are exempt, so the charge succeeds without touching a record.
    if (ip->i_flags & SF_SNAPSHOT) return 0;
    const uint32_t msflags = ip->i_mstate->ms_flags;
    if (msflags & MS_QUOTA_V1) return chkdq1(ip, change, cred, flags);
    if (msflags & MS_QUOTA_V2) return chkdq2(ip, change, cred, flags);
    return 0;
}

int chkiq(struct inode* ip, int32_t change, kauth_cred_t cred, int flags) {
    KASSERT(!mutex_owned(&ip->i_mstate->ms_lock));
    if (ip->i_flags & SF_SNAPSHOT) return 0;
    const uint32_t msflags = ip->i_mstate->ms_flags;
    if (msflags & MS_QUOTA_V1) return chkiq1(ip, change, cred, flags);
    if (msflags & MS_QUOTA_V2) return chkiq2(ip, change, cred, flags);
    return 0;
}

// Judges usage cur growing by change. With soft 100 and hard 120: 90 + 20 = 110 is allowed and
// flagged as crossing the soft limit; 110 + 5 is allowed until expire has passed; 110 + 20 = 130
// is denied outright. Reaching a limit exactly is not exceeding it, and now == expire is still
// within grace.
int quota_check_limit(uint64_t cur, uint64_t change, uint64_t soft, uint64_t hard, time_t expire, time_t now) {
    // A usage read from disk may be near the top: the sum saturates, so
    // that an unlimited limit is still never exceeded.
    const uint64_t n = cur + change < cur ? UINT64_MAX : cur + change;
    if (n > hard) return QL_S_DENY_HARD | (cur <= soft ? QL_F_CROSS : 0);
    if (n > soft) {
        if (cur <= soft) return QL_S_ALLOW_SOFT | QL_F_CROSS;
        return now > expire ? QL_S_DENY_GRACE : QL_S_ALLOW_SOFT;
    }
    return QL_S_ALLOW_OK;
}

// The disk form stores a limit plus one, keeping 0 for "no limit": a stored 1001 means 1000, and a
// stored 1 means a limit of 0. Usage is stored unchanged.
void dqblk_to_quotavals(const struct dqblk* dqb, struct quotaval* blocks, struct quotaval* files) {
    auto limit = [](uint32_t s) -> uint64_t { return s == 0 ? QUOTA_NOLIMIT : static_cast<uint64_t>(s) - 1; };
    blocks->qv_hard = limit(dqb->dqb_bhardlimit);
    blocks->qv_soft = limit(dqb->dqb_bsoftlimit);
    blocks->qv_usage = dqb->dqb_curblocks;
    // Goes through a signed 32-bit type, so a negative time keeps its sign when widened.
    blocks->qv_expire = static_cast<int32_t>(dqb->dqb_btime);
    files->qv_hard = limit(dqb->dqb_ihardlimit);
    files->qv_soft = limit(dqb->dqb_isoftlimit);
    files->qv_usage = dqb->dqb_curinodes;
    files->qv_expire = static_cast<int32_t>(dqb->dqb_itime);
}

// The inverse of dqblk_to_quotavals: 1000 is stored as 1001, no limit as 0. The disk fields have
// 32 bits, so callers must pass usages that fit and finite limits below UINT32_MAX, whose
// increment would wrap to 0.
void quotavals_to_dqblk(const struct quotaval* blocks, const struct quotaval* files, struct dqblk* dqb) {
    auto limit = [](uint64_t l) -> uint32_t {
        return l == QUOTA_NOLIMIT ? 0 : static_cast<uint32_t>(static_cast<uint32_t>(l) + 1);
    };
    dqb->dqb_bhardlimit = limit(blocks->qv_hard);
    dqb->dqb_bsoftlimit = limit(blocks->qv_soft);
    dqb->dqb_curblocks = static_cast<uint32_t>(blocks->qv_usage);
    dqb->dqb_btime = static_cast<uint32_t>(blocks->qv_expire);
    dqb->dqb_ihardlimit = limit(files->qv_hard);
    dqb->dqb_isoftlimit = limit(files->qv_soft);
    dqb->dqb_curinodes = static_cast<uint32_t>(files->qv_usage);
    dqb->dqb_itime = static_cast<uint32_t>(files->qv_expire);
}

int quota_authorize(kauth_cred_t cred, int req, struct mount* mp, uint32_t id) {
    return kauth_authorize_system(cred, KAUTH_SYSTEM_FS_QUOTA, req, mp, reinterpret_cast<void*>(uintptr_t{id}),
                                  nullptr);
}

// A charge without a credential is the kernel's own and is not limited.
bool quota_nolimit(kauth_cred_t cred, int idtype, int objtype) {
    if (cred == nullptr) return true;
    // kauth returns 0 when the action is allowed, so here 0 means the credential may exceed limits
    // of this id and object type.
    return kauth_authorize_system(cred, KAUTH_SYSTEM_FS_QUOTA, KAUTH_REQ_SYSTEM_FS_QUOTA_NOLIMIT,
                                  reinterpret_cast<void*>(intptr_t{idtype}),
                                  reinterpret_cast<void*>(intptr_t{objtype}), nullptr) == 0;
}

// Dispatches one quota command to the active storage version, after the support, permission and
// argument checks. Cursor and delete commands need version 2, while switching quotas on or off at
// run time belongs to version 1.
int quota_handle_cmd(struct mount* mp, struct lwp* l, struct quotactl_args* args) {
    struct ufs_mount_state* ms = VFSTOUFS(mp);
    kauth_cred_t cred = l->l_cred;
    const bool v1 = (ms->ms_flags & MS_QUOTA_V1) != 0;
    const bool v2 = (ms->ms_flags & MS_QUOTA_V2) != 0;
    int error;
    switch (args->qc_op) {
    case QUOTACTL_STAT: {
        if (!v1 && !v2) return EOPNOTSUPP;
        struct quotastat* qs = args->u.stat.qc_info;
        memset(qs, 0, sizeof *qs);
        strlcpy(qs->qs_implname, v2 ? "ufs/ffs quota v2" : "ufs/ffs quota v1", sizeof qs->qs_implname);
        qs->qs_numidtypes = QUOTA_NIDTYPES;
        qs->qs_numobjtypes = QUOTA_NOBJTYPES;
        // A zero tells the caller that version 2 has none of these restrictions.
        qs->qs_restrictions =
            v2 ? 0u : QUOTA_RESTRICT_NEEDSQUOTACHECK | QUOTA_RESTRICT_UNIFORMGRACE | QUOTA_RESTRICT_32BIT;
        return 0;
    }
    case QUOTACTL_IDTYPESTAT: {
        if (!v1 && !v2) return EOPNOTSUPP;
        const int t = args->u.idtypestat.qc_idtype;
        if (t < 0 || t >= QUOTA_NIDTYPES) return EINVAL;
        struct quotaidtypestat* qi = args->u.idtypestat.qc_info;
        memset(qi, 0, sizeof *qi);
        strlcpy(qi->qis_name, quotatypes[t], sizeof qi->qis_name);
        return 0;
    }
    case QUOTACTL_OBJTYPESTAT: {
        if (!v1 && !v2) return EOPNOTSUPP;
        const int t = args->u.objtypestat.qc_objtype;
        if (t < 0 || t >= QUOTA_NOBJTYPES) return EINVAL;
        struct quotaobjtypestat* qo = args->u.objtypestat.qc_info;
        memset(qo, 0, sizeof *qo);
        strlcpy(qo->qos_name, limnames[t], sizeof qo->qos_name);
        qo->qos_isbytes = t == QUOTA_OBJTYPE_BLOCKS;
        return 0;
    }
    case QUOTACTL_GET: {
        if (!v1 && !v2) return EOPNOTSUPP;
        const struct quotakey* qk = args->u.get.qc_key;
        // Users may read the quota of their own effective uid; other ids need authorization.
        if (qk->qk_id != kauth_cred_geteuid(cred)) {
            if ((error = quota_authorize(cred, KAUTH_REQ_SYSTEM_FS_QUOTA_REQ23, mp, qk->qk_id)) != 0) return error;
        }
        if (!valid_key(qk)) return EINVAL;
        return v2 ? quota2_handle_cmd_get(ms, qk, args->u.get.qc_val)
                  : quota1_handle_cmd_get(ms, qk, args->u.get.qc_val);
    }
    case QUOTACTL_PUT: {
        if (!v1 && !v2) return EOPNOTSUPP;
        const struct quotakey* qk = args->u.put.qc_key;
        // The default entry is authorized as id 0, while the handler below still gets the original
        // key.
        const uint32_t id = qk->qk_id == QUOTA_DEFAULTID ? 0 : qk->qk_id;
        if ((error = quota_authorize(cred, KAUTH_REQ_SYSTEM_FS_QUOTA_REQ24, mp, id)) != 0) return error;
        if (!valid_key(qk)) return EINVAL;
        error = v2 ? quota2_handle_cmd_put(ms, qk, args->u.put.qc_val)
                   : quota1_handle_cmd_put(ms, qk, args->u.put.qc_val);
        // ENOENT from the handler is reported as success; the same holds for delete, so removing
        // an absent entry is no error.
        return error == ENOENT ? 0 : error;
    }
    case QUOTACTL_DEL: {
        if (!v2) return EOPNOTSUPP;
        const struct quotakey* qk = args->u.del.qc_key;
        const uint32_t id = qk->qk_id == QUOTA_DEFAULTID ? 0 : qk->qk_id;
        if ((error = quota_authorize(cred, KAUTH_REQ_SYSTEM_FS_QUOTA_REQ24, mp, id)) != 0) return error;
        if (!valid_key(qk)) return EINVAL;
        error = quota2_handle_cmd_del(ms, qk);
        return error == ENOENT ? 0 : error;
    }
    case QUOTACTL_CURSOROPEN:
        if ((error = quota_authorize(cred, KAUTH_REQ_SYSTEM_FS_QUOTA_REQ23, mp, 0)) != 0) return error;
        if (!v2) return EOPNOTSUPP;
        return quota2_handle_cmd_cursoropen(ms, args->u.cursoropen.qc_cursor);
    case QUOTACTL_CURSORCLOSE:
        if ((error = quota_authorize(cred, KAUTH_REQ_SYSTEM_FS_QUOTA_REQ23, mp, 0)) != 0) return error;
        if (!v2) return EOPNOTSUPP;
        return quota2_handle_cmd_cursorclose(ms, args->u.cursorclose.qc_cursor);
    case QUOTACTL_CURSORSKIPIDTYPE:
        if (!v2) return EOPNOTSUPP;
        return quota2_handle_cmd_cursorskipidtype(ms, args->u.cursorskipidtype.qc_cursor,
                                                  args->u.cursorskipidtype.qc_idtype);
    case QUOTACTL_CURSORGET:
        if (!v2) return EOPNOTSUPP;
        if ((error = quota_authorize(cred, KAUTH_REQ_SYSTEM_FS_QUOTA_REQ23, mp, 0)) != 0) return error;
        return quota2_handle_cmd_cursorget(ms, args->u.cursorget.qc_cursor, args->u.cursorget.qc_keys,
                                           args->u.cursorget.qc_vals, args->u.cursorget.qc_maxnum,
                                           args->u.cursorget.qc_ret);
    case QUOTACTL_CURSORATEND:
        if (!v2) return EOPNOTSUPP;
        return quota2_handle_cmd_cursoratend(ms, args->u.cursoratend.qc_cursor, args->u.cursoratend.qc_ret);
    case QUOTACTL_CURSORREWIND:
        if (!v2) return EOPNOTSUPP;
        return quota2_handle_cmd_cursorrewind(ms, args->u.cursorrewind.qc_cursor);
    case QUOTACTL_QUOTAON: {
        // Refused just for version 2. A mount with no quotas yet must get through, since this
        // command is how version 1 is started.
        if (v2) return EBUSY;
        if ((error = quota_authorize(cred, KAUTH_REQ_SYSTEM_FS_QUOTA_REQ26, mp, 0)) != 0) return error;
        const int t = args->u.quotaon.qc_idtype;
        if (t < 0 || t >= QUOTA_NIDTYPES) return EINVAL;
        return quota1_handle_cmd_quotaon(l, ms, t, args->u.quotaon.qc_quotafile);
    }
    case QUOTACTL_QUOTAOFF: {
        if (v2) return EOPNOTSUPP;
        if ((error = quota_authorize(cred, KAUTH_REQ_SYSTEM_FS_QUOTA_REQ26, mp, 0)) != 0) return error;
        const int t = args->u.quotaoff.qc_idtype;
        if (t < 0 || t >= QUOTA_NIDTYPES) return EINVAL;
        return quota1_handle_cmd_quotaoff(l, ms, t);
    }
    default:
        // The generic layer sends only the codes above.
        return EINVAL;
    }
}

}  // extern "C"
