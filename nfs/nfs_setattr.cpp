// The setattr operation of every NFS vector and its SETATTR call.  A size
// change is made locally first (under the node's page-I/O lock, so that no
// page moves against a size that may yet be undone) and undone entirely,
// in the node as in the vnode, when the flush or the call fails.

#include "nfs/nfs_callsubs.h"
#include "nfs/nfs_bio.h"
#include "nfs/nfs_vnops.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "uvm/uvm_extern.h"
#include "vfs/miscfs/genfs/genfs_node.h"
#include "vfs/vfs_internal.h"

namespace {

template <class T>
bool given(T field) {
    return field != static_cast<T>(VNOVAL);
}

bool changes_other_than_size(const struct vattr* vap) {
    return given(vap->va_mode) || given(vap->va_uid) || given(vap->va_gid) || given(vap->va_atime.tv_sec) ||
           given(vap->va_mtime.tv_sec);
}

// The node's size and the vnode's, and the cached attributes' with them.
void set_sizes(struct vnode* vp, uint64_t size) {
    struct nfs_node* np = VTONFS(vp);
    np->n_size = size;
    np->n_vattr->va_size = size;
    uvm_vnp_setsize(vp, static_cast<int64_t>(size));
}

}  // namespace

int nfs_setattrrpc(struct vnode* vp, struct vattr* vap, kauth_cred_t cred, struct lwp* l) {
    struct nfs_node* np = VTONFS(vp);
    const bool v3 = nfs_isv3(vp);
    struct nfsm_build bc;
    struct mbuf* mreq = nfsm_reqhead(np, NFSPROC_SETATTR, NFSX_FH(v3) + NFSX_SATTR(v3) + NFSX_UNSIGNED, &bc);
    nfsm_fhtom(&bc, vp, v3);
    if (v3) {
        nfsm_v3attrbuild(&bc, vap, true);
        *nfsm_build(&bc, NFSX_UNSIGNED) = nfs_false;  // no change-time guard
    } else {
        nfsm_v2sattr_set(&bc, vap, vp->v_type);
    }
    struct nfsm_call c;
    int error = nfsm_request(np, mreq, NFSPROC_SETATTR, l, cred, &c);
    if (c.mrep == nullptr) return error;
    int perr = 0;
    if (v3) {
        int wccflag = NFSV3_WCCRATTR;
        perr = nfsm_wcc_data(&vp, &c.pc, &wccflag, NAC_NOTRUNC, false);
    } else if (error == 0) {
        perr = nfsm_loadattrcache(&vp, &c.pc.md, &c.pc.dpos, nullptr, NAC_NOTRUNC);
    }
    m_freem(c.mrep);
    return perr != 0 ? perr : error;
}

int nfs_setattr(void* v) {
    auto* ap = static_cast<struct vop_setattr_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct vattr* vap = ap->a_vap;
    kauth_cred_t cred = ap->a_cred;
    struct nfs_node* np = VTONFS(vp);
    const bool rdonly = (vp->v_mount->mnt_flag & MNT_RDONLY) != 0;
    if (given(vap->va_flags)) return EOPNOTSUPP;
    if (changes_other_than_size(vap) && rdonly) return EROFS;

    bool sizechanged = false;
    uint64_t oldsize = 0;
    int error = 0;
    if (given(vap->va_size)) {
        if (vap->va_size > VFSTONFS(vp->v_mount)->nm_maxfilesize) return EFBIG;
        switch (vp->v_type) {
        case VDIR:
            return EISDIR;
        case VCHR:
        case VBLK:
        case VSOCK:
        case VFIFO:
            if (!changes_other_than_size(vap)) return 0;
            vap->va_size = static_cast<uint64_t>(VNOVAL);
            break;
        default:
            if (rdonly) return EROFS;
            genfs_node_wrlock(vp);
            uvm_vnp_setsize(vp, static_cast<int64_t>(vap->va_size));
            oldsize = np->n_size;
            np->n_size = vap->va_size;
            // Truncating to nothing throws the dirty data away; any other
            // size keeps what lies below it.
            error = nfs_vinvalbuf(vp, vap->va_size == 0 ? 0 : V_SAVE, cred, curlwp, 1);
            if (error != 0) {
                np->n_size = oldsize;
                uvm_vnp_setsize(vp, static_cast<int64_t>(oldsize));
                genfs_node_unlock(vp);
                return error;
            }
            np->n_vattr->va_size = vap->va_size;
            sizechanged = true;
            break;
        }
    } else if (vp->v_type == VREG &&
               (given(vap->va_mtime.tv_sec) || given(vap->va_atime.tv_sec) || given(vap->va_mode))) {
        // Dirty pages written later would undo the times set now.
        error = nfs_vinvalbuf(vp, V_SAVE, cred, curlwp, 1);
        if (error == EINTR) return EINTR;
    }
    error = nfs_setattrrpc(vp, vap, cred, curlwp);
    if (sizechanged) {
        if (error != 0) set_sizes(vp, oldsize);
        genfs_node_unlock(vp);
    }
    nfs_vnote(vp, NFS_NOTE_ATTRIB);
    return error;
}
