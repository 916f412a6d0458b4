// Name lookup in NFS directories: the lookup operation with its use of the
// system name cache, the LOOKUP call that fetches or refreshes one node,
// and the entering of names together with the stamps that validate them.
//
// A cached name is trusted only while the directory's modification time
// and the object's change time, as the server reports them, are the ones
// recorded when the entry was made.  The directory stays locked by the
// caller throughout, except around the fetch or lock of its parent.

#include <machine/cpu.h>

#include "lib/libkern/libkern.h"
#include "nfs/nfs.h"
#include "nfs/nfs_callsubs.h"
#include "nfs/nfs_request.h"
#include "nfs/nfs_vnops.h"
#include "nfs/nfsm_subs.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "nfs/nfsproto.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/vnode.h"

namespace {

// lookup_cached: the name cache could not answer.
constexpr int kAskServer = -1;

inline bool is_v3(struct vnode* vp) { return (VFSTONFS(vp->v_mount)->nm_flag & NFSMNT_NFSV3) != 0; }
inline bool rdonly(struct vnode* vp) { return (vp->v_mount->mnt_flag & MNT_RDONLY) != 0; }
inline uint32_t op_of(const struct componentname* cnp) { return cnp->op & NL_OP_MASK; }
inline bool is_last(const struct componentname* cnp) { return (cnp->flags & NL_LAST) != 0; }

inline bool same_fh(const struct nfs_node* np, const uint8_t* fhp, int fhsize) {
    return np->n_fhsize == fhsize && memcmp(np->n_fhp, fhp, static_cast<size_t>(fhsize)) == 0;
}

// Drops a node a lookup fetched: the directory itself keeps its lock.
void release(struct vnode* dvp, struct vnode* vp) {
    if (vp == dvp) vrele(vp);
    else vput(vp);
}

// One LOOKUP of name in dvp (c->mrep is set when there is a reply to
// parse).  ENAMETOOLONG before anything is sent.
int lookup_call(struct vnode* dvp, const char* name, size_t len, kauth_cred_t cred, struct lwp* l,
                struct nfsm_call* c) {
    if (len > NFS_MAXNAMLEN) return ENAMETOOLONG;
    const int v3 = is_v3(dvp);
    struct nfs_node* dnp = VTONFS(dvp);
    const auto n = static_cast<uint32_t>(len);
    struct nfsm_build bc;
    struct mbuf* mreq =
        nfsm_reqhead(dnp, NFSPROC_LOOKUP, NFSX_FH(v3) + NFSX_UNSIGNED + static_cast<int>(nfsm_rndup(n)), &bc);
    nfsm_fhtom(&bc, dvp, v3);
    const int error = nfsm_strtom(&bc, name, n, NFS_MAXNAMLEN);
    if (error != 0) {
        m_freem(mreq);
        return error;
    }
    return nfsm_request(dnp, mreq, NFSPROC_LOOKUP, l, cred, c);
}

// The attributes of a LOOKUP reply: version 3 the object's, then the
// directory's optional ones; version 2 the object's.
int load_reply_attrs(struct vnode** vpp, struct vnode* dvp, struct nfsm_parse* pc) {
    if (!is_v3(dvp)) return nfsm_loadattrcache(vpp, &pc->md, &pc->dpos, nullptr, 0);
    int attrflag = 0;
    int error = nfsm_postop_attr(vpp, pc, &attrflag, 0);
    if (error == 0) error = nfsm_postop_attr(&dvp, pc, &attrflag, 0);
    return error;
}

// Relocks the directory after its parent was fetched or locked.  A forced
// unmount may have revoked it meanwhile: it then comes back locked but
// without its node, and the lookup ends (true) as on any dead vnode.
bool relock_revoked(struct vnode* dvp) {
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    return vn_iflag_isset(dvp, VI_CLEAN);
}

// The name cache's answer (step by step as the lookup needs it): 0 with
// the object in *vpp, ENOENT for a negative entry, the search-permission
// error, or kAskServer.
int lookup_cached(struct vnode* dvp, struct vnode** vpp, struct componentname* cnp) {
    struct vnode* vp = nullptr;
    if (!cache_lookup_raw(dvp, cnp->name, cnp->namelen, cnp->flags, nullptr, &vp)) return kAskServer;
    const int error = VOP_ACCESS(dvp, VEXEC, cnp->cred);
    if (error != 0) {
        if (vp != nullptr) vrele(vp);
        return error;
    }
    struct nfs_node* dnp = VTONFS(dvp);
    struct vattr va;
    if (VOP_GETATTR(dvp, &va, cnp->cred) != 0 || va.va_mtime.tv_sec != dnp->n_nctime.tv_sec ||
        va.va_mtime.tv_nsec != dnp->n_nctime.tv_nsec) {
        // The directory changed: nothing cached below it is trusted.
        if (vp != nullptr) vrele(vp);
        cache_purge1(dvp, nullptr, 0, PURGE_CHILDREN);
        dnp->n_nctime.tv_sec = 0;
        dnp->n_nctime.tv_nsec = 0;
        return kAskServer;
    }
    if (vp == nullptr) return ENOENT;
    const bool dotdot = (cnp->flags & NL_DOTDOT) != 0;
    if (dotdot) (void)VOP_UNLOCK(dvp);
    const int lerror = vn_lock(vp, LK_SHARED);
    if (dotdot && relock_revoked(dvp)) {
        if (lerror == 0) vput(vp);
        else vrele(vp);
        return ENOENT;
    }
    if (lerror != 0) {
        vrele(vp);  // revoked meanwhile
        return kAskServer;
    }
    if (VOP_GETATTR(vp, &va, cnp->cred) == 0 && va.va_ctime.tv_sec == VTONFS(vp)->n_ctime) {
        nfsstats.lookupcache_hits++;
        (void)VOP_UNLOCK(vp);
        *vpp = vp;
        return 0;
    }
    cache_purge1(vp, nullptr, 0, PURGE_PARENTS);
    vput(vp);
    return kAskServer;
}

// The handle and attributes of a successful LOOKUP reply.  *fetched is
// set once the node was fetched (locked) into *vpp; *final when the
// node's fetch itself failed, which ends the lookup with that error.
int lookup_reply(struct vnode* dvp, struct vnode** vpp, struct componentname* cnp, struct nfsm_parse* pc,
                 bool* final) {
    uint8_t* fhp = nullptr;
    int fhsize = 0;
    int error = nfsm_getfh(pc, is_v3(dvp), &fhp, &fhsize);
    if (error != 0) return error;
    const bool rename_last = is_last(cnp) && op_of(cnp) == NL_OP_RENAME;
    // Only "." names the directory itself, and that never reaches the
    // server.
    if (same_fh(VTONFS(dvp), fhp, fhsize)) return rename_last ? EISDIR : EBADRPC;
    const bool dotdot = !rename_last && (cnp->flags & NL_DOTDOT) != 0;
    struct nfs_node* np = nullptr;
    if (dotdot) (void)VOP_UNLOCK(dvp);
    error = nfs_nget(dvp->v_mount, fhp, fhsize, &np);
    if (dotdot && relock_revoked(dvp)) {
        if (error == 0) vput(NFSTOV(np));
        error = ENOENT;
    }
    if (error != 0) {
        *final = true;
        return error;
    }
    struct vnode* vp = NFSTOV(np);
    error = load_reply_attrs(&vp, dvp, pc);
    *vpp = vp;
    if (error != 0) return error;
    if (!rename_last && !(is_last(cnp) && op_of(cnp) == NL_OP_DELETE)) nfs_cache_enter(dvp, vp, cnp);
    return 0;
}

// Asks the server.  On success *vpp is the object, locked.
int lookup_rpc(struct vnode* dvp, struct vnode** vpp, struct componentname* cnp) {
    nfsstats.lookupcache_misses++;
    struct nfsm_call c{};
    int error = lookup_call(dvp, cnp->name, cnp->namelen, cnp->cred, curlwp, &c);
    struct vnode* vp = nullptr;
    bool final = false;
    if (error == 0) {
        error = lookup_reply(dvp, &vp, cnp, &c.pc, &final);
    } else if (c.mrep != nullptr) {
        // A version 3 error carries the directory's attributes.
        int attrflag = 0;
        const int perror = nfsm_postop_attr(&dvp, &c.pc, &attrflag, 0);
        if (perror != 0) error = perror;
    }
    m_freem(c.mrep);
    if (error == 0) {
        *vpp = vp;
        return 0;
    }
    if (final) return error;
    if (error == ENOENT && op_of(cnp) != NL_OP_CREATE) nfs_cache_enter(dvp, nullptr, cnp);
    if (vp != nullptr) release(dvp, vp);
    return error;
}

// An existing node takes the handle the server gives its name now; the
// vnode cache moves it to the new key in its two steps.
int rekey(struct vnode* dvp, struct nfs_node* np, const uint8_t* fhp, int fhsize) {
    // An unchanged handle needs no new key (and the cache would refuse
    // one it already holds).
    if (same_fh(np, fhp, fhsize)) return 0;
    struct mount* mp = dvp->v_mount;
    struct vnode* vp = NFSTOV(np);
    const auto oldlen = static_cast<size_t>(np->n_fhsize);
    void* old = kmem_alloc(oldlen, KM_SLEEPOK);
    memcpy(old, np->n_fhp, oldlen);
    const int error = vcache_rekey_enter(mp, vp, old, oldlen, fhp, static_cast<size_t>(fhsize));
    if (error != 0) {
        kmem_free(old, oldlen);
        return error;
    }
    if (np->n_fhsize > NFS_SMALLFH) {
        kmem_free(np->n_fhp, oldlen);
        np->n_fhp = np->n_fh;
    }
    memcpy(np->n_fhp, fhp, static_cast<size_t>(fhsize));
    np->n_fhsize = static_cast<int16_t>(fhsize);
    vcache_rekey_exit(mp, vp, old, oldlen, np->n_fhp, static_cast<size_t>(fhsize));
    kmem_free(old, oldlen);
    return 0;
}

int lookitup_reply(struct vnode* dvp, struct nfs_node** npp, struct nfsm_parse* pc) {
    uint8_t* fhp = nullptr;
    int fhsize = 0;
    int error = nfsm_getfh(pc, is_v3(dvp), &fhp, &fhsize);
    if (error != 0) return error;
    const bool fetch = *npp == nullptr;
    struct vnode* vp = nullptr;
    if (!fetch) {
        error = rekey(dvp, *npp, fhp, fhsize);
        if (error != 0) return error;
        vp = NFSTOV(*npp);
    } else if (same_fh(VTONFS(dvp), fhp, fhsize)) {
        vref(dvp);
        vp = dvp;
    } else {
        struct nfs_node* np = nullptr;
        error = nfs_nget(dvp->v_mount, fhp, fhsize, &np);
        if (error != 0) return error;
        vp = NFSTOV(np);
    }
    if (is_v3(dvp)) {
        int attrflag = 0;
        error = nfsm_postop_attr(&vp, pc, &attrflag, 0);
        if (error == 0 && attrflag == 0 && fetch) error = ENOENT;
    } else {
        error = nfsm_loadattrcache(&vp, &pc->md, &pc->dpos, nullptr, 0);
    }
    if (error != 0) {
        if (fetch) release(dvp, vp);
        return error;
    }
    if (fetch) *npp = VTONFS(vp);
    return 0;
}

}  // namespace

extern "C" {

void nfs_cache_enter(struct vnode* dvp, struct vnode* vp, struct componentname* cnp) {
    if ((cnp->flags & NL_MAKE_ENTRY) == 0) return;
    if (vp != nullptr) {
        struct nfs_node* np = VTONFS(vp);
        np->n_ctime = np->n_vattr->va_ctime.tv_sec;
    }
    struct nfs_node* dnp = VTONFS(dvp);
    if (dnp->n_nctime.tv_sec == 0 && dnp->n_nctime.tv_nsec == 0) {
        dnp->n_nctime.tv_sec = dnp->n_vattr->va_mtime.tv_sec;
        dnp->n_nctime.tv_nsec = dnp->n_vattr->va_mtime.tv_nsec;
    }
    cache_enter(dvp, vp, cnp->name, cnp->namelen, cnp->flags);
}

int nfs_lookup(void* v) {
    auto* ap = static_cast<struct vop_lookup_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct componentname* cnp = ap->a_cnp;
    const bool last = is_last(cnp);
    const uint32_t op = op_of(cnp);
    *ap->a_vpp = nullptr;
    if (last && rdonly(dvp) && (op == NL_OP_DELETE || op == NL_OP_RENAME)) return EROFS;
    if (dvp->v_type != VDIR) return ENOTDIR;

    if (cnp->namelen == 1 && cnp->name[0] == '.') {
        const int error = VOP_ACCESS(dvp, VEXEC, cnp->cred);
        if (error != 0) return error;
        if (last && op == NL_OP_RENAME) return EISDIR;
        vref(dvp);
        *ap->a_vpp = dvp;
        return 0;
    }

    struct vnode* vp = nullptr;
    int error = lookup_cached(dvp, &vp, cnp);
    if (error == 0) {
        *ap->a_vpp = vp;
        return 0;
    }
    if (error == kAskServer) {
        error = lookup_rpc(dvp, &vp, cnp);
        if (error == 0 && vp->v_type == VNON) {
            struct vattr va;
            error = VOP_GETATTR(vp, &va, cnp->cred);
            if (error != 0) {
                vput(vp);
                return error;
            }
        }
        if (error == 0) {
            (void)VOP_UNLOCK(vp);
            *ap->a_vpp = vp;
            return 0;
        }
    }
    // A directory revoked during the lookup takes no new names.
    if (error == ENOENT && last && (op == NL_OP_CREATE || op == NL_OP_RENAME) && !vn_iflag_isset(dvp, VI_CLEAN))
        error = rdonly(dvp) ? EROFS : EJUSTRETURN;
    return error;
}

int nfs_lookitup(struct vnode* dvp, const char* name, int len, kauth_cred_t cred, struct lwp* l,
                 struct nfs_node** npp) {
    struct nfsm_call c{};
    int error = lookup_call(dvp, name, static_cast<size_t>(len), cred, l, &c);
    if (error == 0 && npp != nullptr) error = lookitup_reply(dvp, npp, &c.pc);
    m_freem(c.mrep);
    return error;
}

}  // extern "C"
