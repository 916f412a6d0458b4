// Removing and renaming names and making hard links: REMOVE, RMDIR,
// RENAME and LINK, and the silly rename that hides a file still open on
// this client under a generated name until its last use goes (the node's
// inactivation then removes that name through nfs_removeit).
//
// A call whose first reply was lost and whose retransmission then fails
// with the answer the first transmission's success causes (ENOENT for the
// name already gone, EEXIST for the link already made) has succeeded.

#include "nfs/nfs_callsubs.h"
#include "nfs/nfs_bio.h"
#include "nfs/nfs_vnops.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode_if.h"

namespace {

// After a call that changed dvp's entries: the client's own change, whose
// attributes are trusted only when the weak-cache-consistency data vouched
// for them.
void dir_changed(struct vnode* dvp, int wccflag) {
    struct nfs_node* dnp = VTONFS(dvp);
    dnp->n_flag |= NN_MODIFIED;
    if (!wccflag) dnp->n_attrstamp = 0;
}

// Puts name into the call; a name over the limit was refused before.
void put_name(struct nfsm_build* bc, const char* name, int namelen, const char* what) {
    if (nfsm_strtom(bc, name, static_cast<uint32_t>(namelen), NFS_MAXNAMLEN) != 0)
        panic("nfs %s: name of %d bytes", what, namelen);
}

// Sends the call; on version 3 the reply goes to parse (given whether the
// call succeeded), whose error wins.  *rexmit: the call was sent again.
template <typename Parse>
int call_parse(struct nfs_node* np, struct mbuf* mreq, int procid, struct lwp* l, kauth_cred_t cred, bool v3,
               int* rexmit, Parse parse) {
    struct nfsm_call c;
    int error = nfsm_request(np, mreq, procid, l, cred, &c);
    *rexmit = c.rexmit;
    if (c.mrep != nullptr) {
        if (v3) {
            const int perr = parse(&c.pc, error == 0);
            if (perr != 0) error = perr;
        }
        m_freem(c.mrep);
    }
    return error;
}

// REMOVE or RMDIR of name in dvp.
int remove_call(struct vnode* dvp, int procid, const char* name, int namelen, kauth_cred_t cred, struct lwp* l) {
    int wccflag = NFSV3_WCCRATTR;
    int error = 0;
    int rexmit = 0;
    if (namelen > NFS_MAXNAMLEN) {
        error = ENAMETOOLONG;
    } else {
        const bool v3 = nfs_isv3(dvp);
        struct nfsm_build bc;
        struct mbuf* mreq =
            nfsm_reqhead(VTONFS(dvp), procid, NFSX_FH(v3) + NFSX_UNSIGNED + nfsm_rndup(namelen), &bc);
        nfsm_fhtom(&bc, dvp, v3);
        put_name(&bc, name, namelen, "remove");
        error = call_parse(VTONFS(dvp), mreq, procid, l, cred, v3, &rexmit, [&](struct nfsm_parse* pc, bool ok) {
            return nfsm_wcc_data(&dvp, pc, &wccflag, 0, ok);
        });
    }
    dir_changed(dvp, wccflag);
    if (error == ENOENT && rexmit) error = 0;
    return error;
}

// The silly-rename record's generated name: ".nfsA" and the four low hex
// digits of the process id, then "4.4"; the letter at index 4 is advanced
// to find a free name.
void silly_name(struct sillyrename* sp, int32_t pid) {
    static const char hex[] = "0123456789abcdef";
    memcpy(sp->s_name, ".nfsAxxxx4.4", NFS_SILLYNAMELEN + 1);
    for (int i = 0; i < 4; i++) sp->s_name[8 - i] = hex[(static_cast<uint32_t>(pid) >> (4 * i)) & 0xf];
    sp->s_namlen = NFS_SILLYNAMELEN;
}

void silly_free(struct sillyrename* sp) {
    vrele(sp->s_dvp);
    kauth_cred_free(sp->s_cred);
    kmem_free(sp, sizeof(*sp));
}

}  // namespace

int nfs_removerpc(struct vnode* dvp, const char* name, int namelen, kauth_cred_t cred, struct lwp* l) {
    return remove_call(dvp, NFSPROC_REMOVE, name, namelen, cred, l);
}

int nfs_renamerpc(struct vnode* fdvp, const char* fnameptr, int fnamelen, struct vnode* tdvp, const char* tnameptr,
                  int tnamelen, kauth_cred_t cred, struct lwp* l) {
    int fwccflag = NFSV3_WCCRATTR;
    int twccflag = NFSV3_WCCRATTR;
    int error = 0;
    int rexmit = 0;
    if (fnamelen > NFS_MAXNAMLEN || tnamelen > NFS_MAXNAMLEN) {
        error = ENAMETOOLONG;
    } else {
        const bool v3 = nfs_isv3(fdvp);
        struct nfsm_build bc;
        const int hint = 2 * (NFSX_FH(v3) + NFSX_UNSIGNED) + nfsm_rndup(fnamelen) + nfsm_rndup(tnamelen);
        struct mbuf* mreq = nfsm_reqhead(VTONFS(fdvp), NFSPROC_RENAME, hint, &bc);
        nfsm_fhtom(&bc, fdvp, v3);
        put_name(&bc, fnameptr, fnamelen, "rename");
        nfsm_fhtom(&bc, tdvp, v3);
        put_name(&bc, tnameptr, tnamelen, "rename");
        error = call_parse(VTONFS(fdvp), mreq, NFSPROC_RENAME, l, cred, v3, &rexmit,
                           [&](struct nfsm_parse* pc, bool ok) {
                               int perr = nfsm_wcc_data(&fdvp, pc, &fwccflag, 0, ok);
                               if (perr == 0) perr = nfsm_wcc_data(&tdvp, pc, &twccflag, 0, ok);
                               return perr;
                           });
    }
    dir_changed(fdvp, fwccflag);
    dir_changed(tdvp, twccflag);
    if (error == ENOENT && rexmit) error = 0;
    return error;
}

int nfs_linkrpc(struct vnode* dvp, struct vnode* vp, const char* name, int namelen, kauth_cred_t cred,
                struct lwp* l) {
    int attrflag = 0;
    int wccflag = NFSV3_WCCRATTR;
    int error = 0;
    int rexmit = 0;
    if (namelen > NFS_MAXNAMLEN) {
        error = ENAMETOOLONG;
    } else {
        const bool v3 = nfs_isv3(vp);
        struct nfsm_build bc;
        const int hint = 2 * NFSX_FH(v3) + NFSX_UNSIGNED + nfsm_rndup(namelen);
        struct mbuf* mreq = nfsm_reqhead(VTONFS(vp), NFSPROC_LINK, hint, &bc);
        nfsm_fhtom(&bc, vp, v3);
        nfsm_fhtom(&bc, dvp, v3);
        put_name(&bc, name, namelen, "link");
        error = call_parse(VTONFS(vp), mreq, NFSPROC_LINK, l, cred, v3, &rexmit, [&](struct nfsm_parse* pc, bool ok) {
            int perr = nfsm_postop_attr(&vp, pc, &attrflag, 0);
            if (perr == 0) perr = nfsm_wcc_data(&dvp, pc, &wccflag, 0, ok);
            return perr;
        });
    }
    VTONFS(dvp)->n_flag |= NN_MODIFIED;
    if (!attrflag) VTONFS(vp)->n_attrstamp = 0;
    if (!wccflag) VTONFS(dvp)->n_attrstamp = 0;
    if (error == EEXIST && rexmit) error = 0;
    return error;
}

int nfs_renameit(struct vnode* sdvp, struct componentname* scnp, struct sillyrename* sp) {
    return nfs_renamerpc(sdvp, scnp->name, static_cast<int>(scnp->namelen), sdvp, sp->s_name,
                         static_cast<int>(sp->s_namlen), scnp->cred, curlwp);
}

int nfs_removeit(struct sillyrename* sp) {
    return nfs_removerpc(sp->s_dvp, sp->s_name, static_cast<int>(sp->s_namlen), sp->s_cred, nullptr);
}

int nfs_sillyrename(struct vnode* dvp, struct vnode* vp, struct componentname* cnp, bool dolink) {
    cache_purge(dvp);
    if (vp->v_type == VDIR) panic("nfs: sillyrename dir");
    auto* sp = static_cast<struct sillyrename*>(kmem_alloc(sizeof(struct sillyrename), KM_SLEEPOK));
    sp->s_cred = kauth_cred_dup(cnp->cred);
    sp->s_dvp = dvp;
    vref(dvp);
    silly_name(sp, curlwp->l_proc->p_pid);
    const int namelen = static_cast<int>(sp->s_namlen);
    // A name someone else has already hidden a file under is taken.
    while (nfs_lookitup(dvp, sp->s_name, namelen, sp->s_cred, curlwp, nullptr) == 0) {
        if (++sp->s_name[4] > 'z') {
            silly_free(sp);
            return EINVAL;
        }
    }
    int error = ENOTSUP;
    if (dolink) error = nfs_linkrpc(dvp, vp, sp->s_name, namelen, sp->s_cred, curlwp);
    if (error == ENOTSUP) error = nfs_renameit(dvp, cnp, sp);
    if (error != 0) {
        silly_free(sp);
        return error;
    }
    // The node's handle as the server knows it under the new name.
    struct nfs_node* np = VTONFS(vp);
    (void)nfs_lookitup(dvp, sp->s_name, namelen, sp->s_cred, curlwp, &np);
    VTONFS(vp)->n_sillyrename = sp;
    return 0;
}

int nfs_remove(void* v) {
    auto* ap = static_cast<struct vop_remove_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct vnode* vp = ap->a_vp;
    struct componentname* cnp = ap->a_cnp;
    struct nfs_node* np = VTONFS(vp);
    if (vp->v_usecount < 1) panic("nfs_remove: bad v_usecount");
    int error = 0;
    struct vattr va;
    if (vp->v_type == VDIR) {
        error = EPERM;
    } else if (vp->v_usecount == 1 ||
               (np->n_sillyrename != nullptr && VOP_GETATTR(vp, &va, cnp->cred) == 0 && va.va_nlink > 1)) {
        // This is the only use, or the file keeps another name: the name
        // can go on the server now.
        cache_purge1(vp, nullptr, 0, PURGE_PARENTS | PURGE_CHILDREN);
        error = nfs_vinvalbuf(vp, 0, cnp->cred, curlwp, 1);
        if (error != EINTR)
            error = nfs_removerpc(dvp, cnp->name, static_cast<int>(cnp->namelen), cnp->cred, curlwp);
    } else if (np->n_sillyrename == nullptr) {
        error = nfs_sillyrename(dvp, vp, cnp, false);
    }
    if (error == 0 && nfs_getattrcache(vp, &va) == 0 && va.va_nlink == 1) np->n_flag |= NN_REMOVED;
    np->n_attrstamp = 0;
    nfs_vnote(vp, NFS_NOTE_DELETE);
    nfs_vnote(dvp, NFS_NOTE_WRITE);
    if (dvp == vp) vrele(dvp);
    else vput(dvp);
    vput(vp);
    return error;
}

int nfs_rmdir(void* v) {
    auto* ap = static_cast<struct vop_rmdir_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct vnode* vp = ap->a_vp;
    struct componentname* cnp = ap->a_cnp;
    if (dvp == vp) {
        vrele(dvp);
        vput(vp);
        return EINVAL;
    }
    int error = remove_call(dvp, NFSPROC_RMDIR, cnp->name, static_cast<int>(cnp->namelen), cnp->cred, curlwp);
    nfs_vnote(dvp, NFS_NOTE_WRITE | NFS_NOTE_LINK);
    nfs_vnote(vp, NFS_NOTE_DELETE);
    cache_purge(vp);
    vput(vp);
    vput(dvp);
    return error;
}

int nfs_rename(void* v) {
    auto* ap = static_cast<struct vop_rename_args*>(v);
    struct vnode* fvp = ap->a_fvp;
    struct vnode* tvp = ap->a_tvp;
    struct vnode* fdvp = ap->a_fdvp;
    struct vnode* tdvp = ap->a_tdvp;
    struct componentname* tcnp = ap->a_tcnp;
    struct componentname* fcnp = ap->a_fcnp;
    int error = 0;
    if (fvp->v_mount != tdvp->v_mount || (tvp != nullptr && fvp->v_mount != tvp->v_mount)) {
        error = EXDEV;
    } else {
        // A target still open here keeps its data reachable under a
        // hidden name until it is closed.
        if (tvp != nullptr && tvp->v_usecount > 1 && tvp->v_type != VDIR && VTONFS(tvp)->n_sillyrename == nullptr &&
            nfs_sillyrename(tdvp, tvp, tcnp, true) == 0) {
            nfs_vnote(tvp, NFS_NOTE_DELETE);
            vput(tvp);
            tvp = nullptr;
        }
        error = nfs_renamerpc(fdvp, fcnp->name, static_cast<int>(fcnp->namelen), tdvp, tcnp->name,
                              static_cast<int>(tcnp->namelen), tcnp->cred, curlwp);
        nfs_vnote(fdvp, NFS_NOTE_WRITE);
        nfs_vnote(tdvp, NFS_NOTE_WRITE);
        if (error == 0 || error == EEXIST) {
            if (fvp->v_type == VDIR) cache_purge(fvp);
            else cache_purge1(fdvp, fcnp->name, fcnp->namelen, 0);
            if (tvp != nullptr && tvp->v_type == VDIR) cache_purge(tvp);
            else cache_purge1(tdvp, tcnp->name, tcnp->namelen, 0);
        }
    }
    if (tdvp == tvp) vrele(tdvp);
    else vput(tdvp);
    if (tvp != nullptr) vput(tvp);
    vrele(fdvp);
    vrele(fvp);
    return error;
}

int nfs_link(void* v) {
    auto* ap = static_cast<struct vop_link_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct vnode* vp = ap->a_vp;
    struct componentname* cnp = ap->a_cnp;
    int error = vn_lock(vp, LK_EXCLUSIVE);
    if (error != 0) {
        (void)VOP_ABORTOP(dvp, cnp);
        vput(dvp);
        return error;
    }
    // The server's link count and times should see the data written here.
    (void)VOP_FSYNC(vp, cnp->cred, FSYNC_WAIT, 0, 0);
    error = nfs_linkrpc(dvp, vp, cnp->name, static_cast<int>(cnp->namelen), cnp->cred, curlwp);
    if (error == 0) cache_purge1(dvp, cnp->name, cnp->namelen, 0);
    (void)VOP_UNLOCK(vp);
    nfs_vnote(vp, NFS_NOTE_LINK);
    nfs_vnote(dvp, NFS_NOTE_WRITE);
    vput(dvp);
    return error;
}
