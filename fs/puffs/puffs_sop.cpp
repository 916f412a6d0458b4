// The server's own requests (cache flushes, unmount) and the name expiry
// orders of inactive, carried out by the mount's "puffsop" thread: the
// server's write that brings a request must not block, so dispatch only
// queues an order here.

#include <machine/atomic.h>

#include "fs/puffs/puffs_sys.h"
#include "lib/libkern/libkern.h"
#include "sys/clock_intr.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "uvm/uvm_pager.h"

extern "C" {

int puffs_sopreq_expire_timeout = 1000;

}  // extern "C"

namespace {

using sopq = itailq<&puffs_sopreq::psopr_entries>;

constexpr int64_t FLUSH_PAGE = 4096;

void sopreq_free(struct puffs_sopreq* psopr) { kmem_free(psopr, sizeof *psopr); }

bool due(const struct puffs_sopreq* psopr) {
    return static_cast<int>(static_cast<unsigned>(hardclock_ticks) - static_cast<unsigned>(psopr->psopr_at)) > 0;
}

// The next order to carry out, off its queue: the fast queue first, then
// the head of the node queue once it is due.
struct puffs_sopreq* next_order(struct puffs_mountinfo* pmp) REQUIRES(pmp->pmp_sopmtx) {
    sopq fast(pmp->pmp_sopfastreqs);
    struct puffs_sopreq* psopr = fast.first();
    if (psopr != nullptr) {
        fast.remove(psopr);
        return psopr;
    }
    sopq node(pmp->pmp_sopnodereqs);
    psopr = node.first();
    if (psopr == nullptr || !due(psopr)) return nullptr;
    node.remove(psopr);
    return psopr;
}

int flush_range(struct vnode* vp, const struct puffs_flushmsg* pf) {
    // Negative offsets name no byte of the file.
    if (vp->v_type != VREG || pf->pf_start < 0 || pf->pf_end < 0 || vp->v_size < pf->pf_end) return EINVAL;
    const int64_t start = pf->pf_start & ~(FLUSH_PAGE - 1);
    const int64_t end = (pf->pf_end + FLUSH_PAGE - 1) & ~(FLUSH_PAGE - 1);
    if (end != 0 && start >= end) return EINVAL;
    const int flags = pf->pf_op == PUFFS_INVAL_PAGECACHE_NODE_RANGE ? PGO_FREE : PGO_CLEANIT;
    mutex_enter(vp->v_interlock);
    return VOP_PUTPAGES(vp, static_cast<uint64_t>(start), static_cast<uint64_t>(end), flags);
}

int flush_node(struct vnode* vp, const struct puffs_flushmsg* pf) {
    switch (pf->pf_op) {
    case PUFFS_INVAL_NAMECACHE_DIR:
        if (vp->v_type != VDIR) return EINVAL;
        cache_purge1(vp, nullptr, 0, PURGE_CHILDREN);
        return 0;
    case PUFFS_INVAL_PAGECACHE_NODE_RANGE:
    case PUFFS_FLUSH_PAGECACHE_NODE_RANGE:
        return flush_range(vp, pf);
    default:
        return EINVAL;
    }
}

int sop_flush(struct puffs_mountinfo* pmp, const struct puffs_flushmsg* pf) {
    if (pf->pf_op == PUFFS_INVAL_NAMECACHE_ALL) {
        cache_purgevfs(pmp->pmp_mp);
        return 0;
    }
    struct vnode* vp = nullptr;
    int error = puffs_cookie2vnode(pmp, pf->pf_cookie, &vp);
    if (error == -1) return ENOENT;
    if (error != 0) return error;
    error = flush_node(vp, pf);
    vrele(vp);
    return error;
}

// Releasing the node lets inactive run again and recycle it if its time
// limits have passed by now.
void sop_expire(struct puffs_mountinfo* pmp, puffs_cookie_t ck) {
    struct vnode* vp = nullptr;
    if (puffs_cookie2vnode(pmp, ck, &vp) != 0) return;
    VPTOPP(vp)->pn_stat &= ~PN_EXPIRING;
    vrele(vp);
}

// Carries out one order; false when the thread is to end.
bool carry_out(struct puffs_mountinfo* pmp, struct puffs_sopreq* psopr, bool* unmount) {
    switch (psopr->psopr_sopreq) {
    case SOP_EXIT:
        return false;
    case SOP_FLUSH:
        puffs_msg_sendresp(pmp, &psopr->psopr_u.preq, sop_flush(pmp, &psopr->psopr_u.pf));
        return true;
    case SOP_UNMOUNT:
        puffs_msg_sendresp(pmp, &psopr->psopr_u.preq, 0);
        atomic_inc_uint(reinterpret_cast<volatile unsigned*>(&pmp->pmp_mp->mnt_refcnt));
        *unmount = true;
        return false;
    case SOP_EXPIRE:
        sop_expire(pmp, psopr->psopr_u.cookie);
        return true;
    default:
        return true;
    }
}

// Every order left is answered (server requests, ENXIO) or dropped; then
// the thread is gone for queueing and for unmount.
void drain(struct puffs_mountinfo* pmp) REQUIRES(pmp->pmp_sopmtx) {
    sopq fast(pmp->pmp_sopfastreqs);
    sopq node(pmp->pmp_sopnodereqs);
    for (;;) {
        struct puffs_sopreq* psopr = node.first();
        if (psopr != nullptr) {
            node.remove(psopr);
            sopreq_free(psopr);
            continue;
        }
        psopr = fast.first();
        if (psopr == nullptr) break;
        fast.remove(psopr);
        mutex_exit(&pmp->pmp_sopmtx);
        if (psopr->psopr_sopreq == SOP_FLUSH || psopr->psopr_sopreq == SOP_UNMOUNT)
            puffs_msg_sendresp(pmp, &psopr->psopr_u.preq, ENXIO);
        sopreq_free(psopr);
        mutex_enter(&pmp->pmp_sopmtx);
    }
    pmp->pmp_sopthrcount = 0;
    cv_broadcast(&pmp->pmp_sopcv);
}

}  // namespace

extern "C" {

int puffs_sopreq_queue(struct puffs_mountinfo* pmp, struct puffs_sopreq* psopr) {
    mutex_enter(&pmp->pmp_sopmtx);
    if (pmp->pmp_sopthrcount == 0) {
        mutex_exit(&pmp->pmp_sopmtx);
        sopreq_free(psopr);
        return ENXIO;
    }
    if (psopr->psopr_sopreq == SOP_EXPIRE) {
        sopq(pmp->pmp_sopnodereqs).insert_tail(psopr);
    } else {
        sopq(pmp->pmp_sopfastreqs).insert_tail(psopr);
        // Unmount waits on the same condition for the thread's end.
        cv_broadcast(&pmp->pmp_sopcv);
    }
    mutex_exit(&pmp->pmp_sopmtx);
    return 0;
}

void puffs_msg_sopreq(struct puffs_mountinfo* pmp, struct puffs_msghdr* preq, size_t len) {
    const int opclass = preq->pmh_class & PUFFSOP_OPCMASK;
    if (opclass == PUFFSOP_FLUSH && len != sizeof(struct puffs_flushmsg)) {
        puffs_msg_sendresp(pmp, preq, EINVAL);
        return;
    }
    auto* psopr = static_cast<struct puffs_sopreq*>(kmem_zalloc(sizeof(struct puffs_sopreq), KM_SLEEPOK));
    if (opclass == PUFFSOP_FLUSH) {
        memcpy(&psopr->psopr_u.pf, preq, sizeof psopr->psopr_u.pf);
        psopr->psopr_sopreq = SOP_FLUSH;
    } else {
        memcpy(&psopr->psopr_u.preq, preq, sizeof psopr->psopr_u.preq);
        psopr->psopr_sopreq = SOP_UNMOUNT;
    }
    if (puffs_sopreq_queue(pmp, psopr) != 0) puffs_msg_sendresp(pmp, preq, ENXIO);
}

void puffs_sop_thread(void* arg) {
    auto* pmp = static_cast<struct puffs_mountinfo*>(arg);
    struct mount* mp = pmp->pmp_mp;
    const int timo = PUFFS_USE_FS_TTL(pmp) ? puffs_sopreq_expire_timeout : 0;
    bool unmount = false;
    mutex_enter(&pmp->pmp_sopmtx);
    for (bool keep = true; keep;) {
        struct puffs_sopreq* psopr = next_order(pmp);
        if (psopr == nullptr) {
            (void)cv_timedwait(&pmp->pmp_sopcv, &pmp->pmp_sopmtx, timo);
            continue;
        }
        mutex_exit(&pmp->pmp_sopmtx);
        keep = carry_out(pmp, psopr, &unmount);
        sopreq_free(psopr);
        mutex_enter(&pmp->pmp_sopmtx);
    }
    drain(pmp);
    mutex_exit(&pmp->pmp_sopmtx);
    // pmp may be gone from here on; the server's unmount request is
    // carried out in this thread so that its write never waits for it.
    if (unmount && dounmount(mp, MNT_FORCE, curlwp) != 0) vfs_destroy(mp);
    kthread_exit(0);
}

}  // extern "C"
