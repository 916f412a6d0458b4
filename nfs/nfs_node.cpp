// NFS client nodes: their pools, loading a node for a handle the vnode
// cache does not hold, getting a node by handle, the genfs callbacks,
// inactive with the deferred removal of a file removed while open, and
// reclaim.

#include "nfs/nfs.h"
#include "nfs/nfs_bio.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "nfs/nfs_vnops.h"

#include "lib/libkern/hash.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/pool.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/workqueue.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pmap_ops.h"
#include "uvm/uvm_prot.h"
#include "vfs/miscfs/genfs/genfs_node.h"

struct pool_cache* nfs_node_pool;
struct pool_cache* nfs_vattr_pool;
struct workqueue* nfs_sillyworkq;

const struct genfsops nfs_genfsops = {
    nfs_gop_size,
    nfs_gop_alloc,
    nfs_gop_write,
    nullptr,
};

namespace {

static_assert(offsetof(struct sillyrename, s_work) == 0, "the work item is the record's first word");

// Removes the hidden name of a file removed while it was open, now that
// its last use is gone.  Runs on the "nfssilly" worker, holding nothing.
void nfs_sillyworker(struct work* wk, void*) {
    auto* sp = reinterpret_cast<struct sillyrename*>(wk);
    struct vnode* dvp = sp->s_dvp;
    const int error = vn_lock(dvp, LK_EXCLUSIVE);
    if (error != 0 || dvp->v_data == nullptr) {
        // The directory went away: the file stays on the server under its
        // hidden name.
        kern::printf("%s: vp=%p error=%d\n", "nfs_sillyworker", static_cast<void*>(dvp), error);
        if (error == 0) vput(dvp);
        else vrele(dvp);
    } else {
        (void)nfs_removeit(sp);
        vput(dvp);
    }
    kauth_cred_free(sp->s_cred);
    kmem_free(sp, sizeof *sp);
}

}  // namespace

extern "C" {

void nfs_node_init(void) {
    nfs_node_pool = pool_cache_init(sizeof(struct nfs_node), 0, 0, 0, "nfsnodepl", &pool_allocator_nointr,
                                    SPL_NONE, nullptr, nullptr, nullptr);
    nfs_vattr_pool = pool_cache_init(sizeof(struct vattr), 0, 0, 0, "nfsvapl", &pool_allocator_nointr, SPL_NONE,
                                     nullptr, nullptr, nullptr);
    if (workqueue_create(&nfs_sillyworkq, "nfssilly", nfs_sillyworker, nullptr, PRI_NONE, SPL_NONE, 0) != 0)
        panic("nfs_node_init");
}

void nfs_node_done(void) {
    workqueue_destroy(nfs_sillyworkq);
    nfs_sillyworkq = nullptr;
    pool_cache_destroy(nfs_vattr_pool);
    pool_cache_destroy(nfs_node_pool);
    nfs_vattr_pool = nfs_node_pool = nullptr;
}

int nfs_loadvnode(struct mount*, struct vnode* vp, const void* key, size_t key_len, const void** new_key) {
    auto* np = static_cast<struct nfs_node*>(pool_cache_get(nfs_node_pool, PR_SLEEPOK));
    memset(np, 0, sizeof *np);
    np->n_fhp = key_len > NFS_SMALLFH ? static_cast<uint8_t*>(kmem_alloc(key_len, KM_SLEEPOK)) : np->n_fh;
    if (key_len > 0) memcpy(np->n_fhp, key, key_len);
    np->n_fhsize = static_cast<int16_t>(key_len);

    vp->v_tag = VT_NFS;
    vp->v_op = nfsv2_vnodeop_p;
    vp->v_type = VNON;
    vp->v_data = np;

    np->n_accstamp = -1;
    np->n_vattr = static_cast<struct vattr*>(pool_cache_get(nfs_vattr_pool, PR_SLEEPOK));
    np->n_vnode = vp;
    genfs_node_init(vp, &nfs_genfsops);

    kauth_cred_t cred = kauth_cred_get();
    kauth_cred_hold(cred);
    np->n_rcred = cred;
    kauth_cred_hold(cred);
    np->n_wcred = cred;

    np->n_attrstamp = 0;
    uvm_vnp_setsize(vp, 0);
    *new_key = np->n_fhp;
    return 0;
}

int nfs_nget1(struct mount* mp, const uint8_t* fhp, int fhsize, struct nfs_node** npp, int lkflags) {
    *npp = nullptr;
    // The vnode cache keys by the handle's bytes; a handle longer than
    // the node's length field can hold names nothing.
    if (fhsize < 0 || fhsize > INT16_MAX) return EINVAL;
    struct vnode* vp = nullptr;
    int error = vcache_get(mp, fhp, static_cast<size_t>(fhsize), &vp);
    if (error != 0) return error;
    error = vn_lock(vp, LK_EXCLUSIVE | lkflags);
    if (error != 0) {
        vrele(vp);
        return error;
    }
    *npp = VTONFS(vp);
    return 0;
}

// ---- genfs callbacks.

void nfs_gop_size(struct vnode* vp, off_t size, off_t* eobp, int) {
    *eobp = size > vp->v_size ? size : vp->v_size;
}

int nfs_gop_alloc(struct vnode*, off_t, off_t, int, kauth_cred_t) { return 0; }

// The pages are made read-only first, so that what reaches the server is
// what was in them when the write started.
int nfs_gop_write(struct vnode* vp, struct vm_page** pgs, int npages, int flags) {
    mutex_enter(vp->v_interlock);
    for (int i = 0; i < npages; i++) uvm_pmap_ops.page_protect(pgs[i], VM_PROT_READ);
    mutex_exit(vp->v_interlock);
    return genfs_gop_write(vp, pgs, npages, flags);
}

// ---- Inactive and reclaim.

int nfs_inactive(void* v) {
    auto* ap = static_cast<struct vop_inactive_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct nfs_node* np = VTONFS(vp);
    struct sillyrename* sp = nullptr;
    if (vp->v_type != VDIR) {
        sp = np->n_sillyrename;
        np->n_sillyrename = nullptr;
    }
    // The file's data will never be read again through this name.
    if (sp != nullptr) (void)nfs_vinvalbuf(vp, 0, sp->s_cred, curlwp, 1);
    *ap->a_recycle = (np->n_flag & NN_REMOVED) != 0;
    np->n_flag &= NN_MODIFIED | NN_FLUSHINPROG | NN_FLUSHWANT | NN_EOF_VALID | NN_TRUNC_DELAYED;
    if (vp->v_type == VDIR && np->n_dircache != nullptr)
        nfs_invaldircache(vp, NFS_INVALDIRCACHE_FORCE | NFS_INVALDIRCACHE_KEEPEOF);
    (void)VOP_UNLOCK(vp);
    // The worker locks the directory: the file's vnode is no longer held.
    if (sp != nullptr) workqueue_enqueue(nfs_sillyworkq, &sp->s_work, nullptr);
    return 0;
}

int nfs_reclaim(void* v) {
    auto* ap = static_cast<struct vop_reclaim_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct nfs_node* np = VTONFS(vp);
    if (prtactive && vp->v_usecount > 1) vprint("nfs_reclaim: pushing active", vp);
    vcache_remove(vp->v_mount, np->n_fhp, static_cast<size_t>(np->n_fhsize));
    if (vp->v_type == VDIR && np->n_dircache != nullptr) {
        nfs_invaldircache(vp, NFS_INVALDIRCACHE_FORCE);
        hashdone(np->n_dircache, HT_TAILQ, nfsdirhashmask);
        np->n_dircache = nullptr;
    }
    if (np->n_fhsize > NFS_SMALLFH) kmem_free(np->n_fhp, static_cast<size_t>(np->n_fhsize));
    pool_cache_put(nfs_vattr_pool, np->n_vattr);
    if (np->n_rcred != nullptr) kauth_cred_free(np->n_rcred);
    if (np->n_wcred != nullptr) kauth_cred_free(np->n_wcred);
    if (vp->v_type == VREG) mutex_destroy(&np->n_commitlock);
    genfs_node_destroy(vp);
    pool_cache_put(nfs_node_pool, np);
    vp->v_data = nullptr;
    return 0;
}

}  // extern "C"
