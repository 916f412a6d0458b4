// The server's procedures that name objects in a directory: LOOKUP (also
// through the public handle), CREATE, MKNOD, MKDIR, SYMLINK, REMOVE, RMDIR,
// RENAME and LINK.  Each resolves its name with nfs_namei, changes the
// name space with the vnode operations and answers with the handle and
// attributes the client caches; version 3 adds the weak-cache-consistency
// data of the directories involved.
//
// Every path releases the path buffers, the directory vnodes nfs_namei
// hands back and the vnodes of the lookups exactly once.  RENAME holds the
// source file system's rename lock from its source relookup until
// VOP_RENAME or the abort, which serialises renames inside that file
// system.  Handlers run in server threads and may sleep.

#include "lib/libkern/libkern.h"
#include "nfs/nfs.h"
#include "nfs/nfs_export.h"
#include "nfs/nfs_serv.h"
#include "nfs/nfsm_subs.h"
#include "nfs/xdr_subs.h"
#include "sys/conf.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

namespace {

// ---- The frame these handlers share.

struct dir_wcc;

// The call being decoded and answered, over the handlers' shared frame.
struct srv_call {
    struct nfsrv_frame f;
    struct nfsrv_request* nd;
    struct nfsrv_socket* slp;
    struct lwp* l;
    struct nfsm_parse& pc;
    kauth_cred_t cred;
    bool v3;
    bool badfh = false;  // a version 3 handle length outside 0 and 28..64

    srv_call(struct nfsrv_request* n, struct nfsrv_socket* s, struct lwp* lw, struct mbuf** mrq)
        : nd(n), slp(s), l(lw), pc(f.pc), cred(n->nd_cr), v3((n->nd_flag & ND_NFSV3) != 0) {
        nfsrv_frame_begin(&f, n, s, lw, mrq);
    }
    srv_call(const srv_call&) = delete;
    srv_call& operator=(const srv_call&) = delete;

    // A handle argument; a bad version 3 length only sets badfh, and the
    // caller answers garbage arguments once it has read what it needs.
    int decode_fh(nfsrv_fh* fh) {
        if (badfh) return 0;
        libkern::memset(fh, 0, sizeof *fh);
        const int error = nfsrv_frame_fh(&f, fh);
        if (error != NFSRV_BADFH) return error;
        badfh = true;
        return 0;
    }
    int decode_namelen(uint32_t* len) {
        if (badfh) return 0;
        uint32_t* tl;
        int error = nfsm_dissect(&pc, NFSX_UNSIGNED, &tl);
        if (error == 0) *len = fxdr_unsigned(*tl);
        return error;
    }
    int namei(struct namei_request* req, nfsrv_fh* fh, uint32_t len, struct vnode** dirp, int pubflag) {
        return nfs_namei(req, fh, len, slp, nd->nd_nam, &pc.md, &pc.dpos, dirp, l, nd->nd_flag & ND_KERBAUTH,
                         pubflag);
    }
    // The arguments cannot be decoded: no reply.
    int drop(int error) { return nfsrv_frame_fail(&f, error); }
    // Starts the reply with its status word; the request chain goes.
    struct nfsm_build reply(int siz, int error) {
        nfsrv_frame_reply(&f, siz, error);
        return f.bc;
    }
    int garbage() { return nfsrv_frame_fail(&f, NFSRV_BADFH); }
    int reply_wcc(int error, struct dir_wcc* dir);
    int reply_created(int error, const nfsrv_fh* fh, const struct vattr* va, struct dir_wcc* dir);
    void put_fh(struct nfsm_build* bc, const nfsrv_fh* fh) {
        nfsm_fhbytes(bc, fh->nsfh_data, static_cast<int>(fh->nsfh_size), v3);
    }
};

int getattr_shared(struct vnode* vp, struct vattr* va, kauth_cred_t cred) {
    (void)vn_lock(vp, LK_SHARED | LK_RETRY);
    const int error = VOP_GETATTR(vp, va, cred);
    (void)VOP_UNLOCK(vp);
    return error;
}

// A directory nfs_namei handed back (referenced) and its attributes
// before and after the operation, for version 3 wcc data.
struct dir_wcc {
    struct vnode* dirp = nullptr;
    int pre_err = ENOENT;
    int post_err = ENOENT;
    struct vattr pre = {};
    struct vattr post = {};

    // Right after the lookup: a lookup that succeeded holds the
    // directory locked as its parent; after a failure it is not.
    void fetch_pre(srv_call* c, const struct namei_request* req, int error) {
        if (!c->v3 || dirp == nullptr) return;
        if (error == 0 && req->parent_vp == dirp)
            pre_err = VOP_GETATTR(dirp, &pre, c->cred);
        else
            pre_err = getattr_shared(dirp, &pre, c->cred);
    }
    void fetch_post_release(srv_call* c) {
        if (dirp != nullptr && c->v3) post_err = getattr_shared(dirp, &post, c->cred);
        release();
    }
    void release() {
        if (dirp != nullptr) vrele(dirp);
        dirp = nullptr;
    }
};

int srv_call::reply_wcc(int error, struct dir_wcc* dir) {
    dir->release();
    struct nfsm_build bc = reply(NFSX_V3WCCDATA, error);
    if (v3) nfsm_srvwcc(nd, dir->pre_err, &dir->pre, dir->post_err, &dir->post, &bc.mb, &bc.bpos);
    return 0;
}

// The answer of the creating procedures: version 3 the new handle and
// attributes (on success) and the directory's wcc data; version 2 the
// handle and attributes.
int srv_call::reply_created(int error, const nfsrv_fh* fh, const struct vattr* va, struct dir_wcc* dir) {
    if (v3)
        dir->fetch_post_release(this);
    else
        dir->release();
    struct nfsm_build bc = reply(NFSX_V3FHMAX + NFSX_V3POSTOPATTR + NFSX_V3WCCDATA + 2 * NFSX_UNSIGNED, error);
    if (error == 0) {
        if (v3) *nfsm_build(&bc, NFSX_UNSIGNED) = nfs_true;
        put_fh(&bc, fh);
        if (v3)
            nfsm_srvpostopattr(nd, 0, va, &bc.mb, &bc.bpos);
        else
            nfsm_srvfattr(nd, va, nfsm_build(&bc, NFSX_V2FATTR));
    }
    if (v3) nfsm_srvwcc(nd, dir->pre_err, &dir->pre, dir->post_err, &dir->post, &bc.mb, &bc.bpos);
    return 0;
}

void lookup_init(srv_call* c, struct namei_request* req, uint32_t op, uint32_t flags) {
    *req = {};
    req->comp.op = op;
    req->comp.flags = flags;
    req->comp.cred = c->cred;
}

// A lookup whose operation is not done: its directory (locked) and result
// (locked when leaf_locked) go; they share one lock when they are the same
// vnode (".").
void abort_lookup(struct namei_request* req, bool leaf_locked) {
    struct vnode* dvp = req->parent_vp;
    struct vnode* vp = req->result_vp;
    if (dvp != nullptr) {
        (void)VOP_ABORTOP(dvp, &req->comp);
        vput(dvp);
    }
    if (vp != nullptr) {
        if (leaf_locked && vp != dvp)
            vput(vp);
        else
            vrele(vp);
    }
    req->parent_vp = nullptr;
    req->result_vp = nullptr;
}

// The vnode type of a version 2 mode's file-type bits; none is regular.
enum vtype iftovt(uint32_t mode) {
    switch (mode & 0170000) {
    case 0: return VREG;
    case 0010000: return VFIFO;
    case 0020000: return VCHR;
    case 0040000: return VDIR;
    case 0060000: return VBLK;
    case 0100000: return VREG;
    case 0120000: return VLNK;
    case 0140000: return VSOCK;
    default: return VBAD;
    }
}

// The lookup flags of each procedure.
constexpr uint32_t kLookupFlags = NL_LOCK_LEAF;
constexpr uint32_t kCreateFlags = NL_LOCK_LEAF | NL_LOCK_PARENT;
constexpr uint32_t kMakeFlags = NL_LOCK_PARENT;
constexpr uint32_t kRemoveFlags = NL_LOCK_LEAF | NL_LOCK_PARENT;
constexpr uint32_t kRenameFromFlags = NL_LOCK_PARENT | NL_IN_RENAME;
constexpr uint32_t kRenameToFlags = NL_LOCK_LEAF | NL_LOCK_PARENT | NL_NO_CACHE | NL_IN_RENAME;

// Decodes a directory handle and a name and looks the name up; the
// directory's version 3 attributes before the change are taken at once.
// Returns -1 to go on with *error the lookup's; otherwise the handler's
// result with the call answered or dropped.
int lookup_name(srv_call* c, struct namei_request* req, dir_wcc* dir, uint32_t op, uint32_t flags, int* error) {
    nfsrv_fh fh;
    uint32_t len = 0;
    *error = c->decode_fh(&fh);
    if (*error == 0) *error = c->decode_namelen(&len);
    if (*error != 0) return c->drop(*error);
    if (c->badfh) return c->garbage();
    if (len > NFS_MAXNAMLEN) return c->reply_wcc(ENAMETOOLONG, dir);
    lookup_init(c, req, op, flags);
    *error = c->namei(req, &fh, len, &dir->dirp, 0);
    dir->fetch_pre(c, req, *error);
    return -1;
}

// Gives up a lookup that succeeded, with its path buffer and directory.
void abandon_lookup(struct namei_request* req, dir_wcc* dir, bool leaf_locked) {
    abort_lookup(req, leaf_locked);
    pathbuf_destroy(req->pathbuf);
    dir->release();
}

bool dot_or_dotdot(const struct componentname* cnp) {
    return (cnp->namelen == 1 && cnp->name[0] == '.') ||
           (cnp->namelen == 2 && cnp->name[0] == '.' && cnp->name[1] == '.');
}

// ---- LOOKUP.

// The dispatcher holds netexport_lock as reader around every handler,
// which the analysis cannot see from here.
const struct nfs_public* public_fs() NO_THREAD_SAFETY_ANALYSIS { return &nfs_pub; }

// A public lookup that found a directory answers with the export's index
// file in it when there is one; else the directory itself stays the
// answer.  *vpp is locked on entry and return; *dirpp may be replaced by
// the directory the index file was found in.
void lookup_index(srv_call* c, struct vnode** vpp, struct vnode** dirpp) {
    const char* index = public_fs()->np_index;
    if (index == nullptr || (*vpp)->v_type != VDIR) return;
    struct namei_request ind;
    lookup_init(c, &ind, NL_OP_LOOKUP, kLookupFlags);
    ind.pathbuf = pathbuf_create(index);
    if (ind.pathbuf == nullptr) return;
    struct vnode* dir = *vpp;
    (void)VOP_UNLOCK(dir);
    if (lookup_for_nfsd_index(&ind, dir) == 0) {
        if (*dirpp != nullptr) vrele(*dirpp);
        *dirpp = dir;
        *vpp = ind.result_vp;
    } else {
        (void)vn_lock(dir, LK_EXCLUSIVE | LK_RETRY);
    }
    pathbuf_destroy(ind.pathbuf);
}

}  // namespace

extern "C" int nfsrv_lookup(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq) {
    srv_call c(nd, slp, l, mrq);
    nfsrv_fh fh;
    uint32_t len = 0;
    int error = c.decode_fh(&fh);
    if (error == 0) error = c.decode_namelen(&len);
    if (error != 0) return c.drop(error);
    if (c.badfh) return c.garbage();
    dir_wcc dir;
    if (len > NFS_MAXNAMLEN) {
        struct nfsm_build bc = c.reply(NFSX_UNSIGNED, ENAMETOOLONG);
        if (c.v3) nfsm_srvpostopattr(nd, ENOENT, nullptr, &bc.mb, &bc.bpos);
        return 0;
    }
    const int pubflag = nfs_ispublicfh(&fh);
    struct namei_request req;
    lookup_init(&c, &req, NL_OP_LOOKUP, kLookupFlags);
    error = c.namei(&req, &fh, len, &dir.dirp, pubflag);
    struct vnode* vp = nullptr;
    if (error == 0) {
        vp = req.result_vp;
        if (pubflag) {
            lookup_index(&c, &vp, &dir.dirp);
            // The containment checks of nfs_namei keep the walk inside
            // the export; a result on another mount is refused all the same.
            if (vp->v_mount != public_fs()->np_mount) {
                vput(vp);
                vp = nullptr;
                error = EPERM;
            }
        }
        pathbuf_destroy(req.pathbuf);
    }
    nfsrv_fh rfh;
    struct vattr va;
    if (error == 0) {
        error = nfsrv_composefh(vp, &rfh, c.v3);
        if (error == 0) error = VOP_GETATTR(vp, &va, c.cred);
        vput(vp);
    }
    if (c.v3)
        dir.fetch_post_release(&c);
    else
        dir.release();
    struct nfsm_build bc = c.reply(NFSX_V3FHMAX + 2 * NFSX_V3POSTOPATTR + NFSX_UNSIGNED, error);
    if (error != 0) {
        if (c.v3) nfsm_srvpostopattr(nd, dir.post_err, &dir.post, &bc.mb, &bc.bpos);
        return 0;
    }
    c.put_fh(&bc, &rfh);
    if (c.v3) {
        nfsm_srvpostopattr(nd, 0, &va, &bc.mb, &bc.bpos);
        nfsm_srvpostopattr(nd, dir.post_err, &dir.post, &bc.mb, &bc.bpos);
    } else {
        nfsm_srvfattr(nd, &va, nfsm_build(&bc, NFSX_V2FATTR));
    }
    return 0;
}

// ---- CREATE.

namespace {

// What a CREATE call asks for.
struct create_args {
    struct vattr va;
    int how = NFSV3CREATE_UNCHECKED;
    uint32_t verf[2] = {};  // exclusive mode, network order
    uint32_t rdev = 0;      // version 2 device nodes
    bool size_given = false;
};

// The version 2 creation record: the type from the mode's file-type bits
// (none: regular), the permissions, and the size word carrying a new size
// (regular files) or the device number (device nodes and FIFOs).
int decode_create_v2(srv_call* c, create_args* a) {
    uint32_t* tl;
    int error = nfsm_dissect(&c->pc, NFSX_V2SATTR, &tl);
    if (error != 0) return error;
    const uint32_t mode = fxdr_unsigned(tl[0]);
    a->va.va_type = iftovt(mode);
    a->va.va_mode = mode & 07777;
    const uint32_t sz = fxdr_unsigned(tl[3]);
    switch (a->va.va_type) {
    case VREG:
        if (tl[3] != nfs_xdrneg1) {
            a->va.va_size = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(sz)));
            a->size_given = true;
        }
        break;
    case VBLK:
    case VCHR:
    case VFIFO: a->rdev = sz; break;
    default: break;
    }
    return 0;
}

// The version 3 creation mode and what follows it; *exists_early is set
// when a guarded create meets an existing name (nothing more is read).
int decode_create_v3(srv_call* c, create_args* a, bool exists, bool* exists_early) {
    uint32_t* tl;
    int error = nfsm_dissect(&c->pc, NFSX_UNSIGNED, &tl);
    if (error != 0) return error;
    a->how = static_cast<int>(fxdr_unsigned(*tl));
    switch (a->how) {
    case NFSV3CREATE_GUARDED:
        if (exists) {
            *exists_early = true;
            return 0;
        }
        [[fallthrough]];
    case NFSV3CREATE_UNCHECKED:
        error = nfsm_srvsattr(&c->pc, &a->va);
        if (error != 0) return error;
        a->size_given = a->va.va_size != static_cast<uint64_t>(VNOVAL);
        break;
    case NFSV3CREATE_EXCLUSIVE:
        error = nfsm_dissect(&c->pc, NFSX_V3CREATEVERF, &tl);
        if (error != 0) return error;
        a->verf[0] = tl[0];
        a->verf[1] = tl[1];
        break;
    default: break;
    }
    a->va.va_type = VREG;
    return 0;
}

// Makes the name that does not exist yet; *vpp comes back locked.  The
// lookup is consumed on every path.
int create_new(srv_call* c, struct namei_request* req, create_args* a, struct vnode** vpp) {
    struct vattr* va = &a->va;
    // A mode the client left out must not become the file system's 07777
    // (set-id bits, writable by all): the object starts inaccessible and
    // the client sets what it wants, as exclusive creation requires anyway.
    if (va->va_mode == static_cast<uint32_t>(VNOVAL)) va->va_mode = 0;
    struct vnode* dvp = req->parent_vp;
    int error = 0;
    switch (va->va_type) {
    case VREG:
    case VSOCK:
        va->va_size = static_cast<uint64_t>(VNOVAL);
        error = VOP_CREATE(dvp, vpp, &req->comp, va);
        break;
    case VCHR:
    case VBLK:
    case VFIFO:
        if (va->va_type == VCHR && a->rdev == 0xffffffffu) va->va_type = VFIFO;
        if (va->va_type != VFIFO) {
            error = kauth_authorize_system(c->cred, KAUTH_SYSTEM_MKNOD, 0, nullptr, nullptr, nullptr);
            if (error != 0) {
                abort_lookup(req, true);
                return error;
            }
        }
        va->va_size = static_cast<uint64_t>(VNOVAL);
        va->va_rdev = a->rdev;
        error = VOP_MKNOD(dvp, vpp, &req->comp, va);
        break;
    default: abort_lookup(req, true); return ENXIO;
    }
    vput(dvp);
    req->parent_vp = nullptr;
    if (error != 0) return error;
    (void)vn_lock(*vpp, LK_EXCLUSIVE | LK_RETRY);
    if (a->how == NFSV3CREATE_EXCLUSIVE && c->v3) {
        struct vattr verf;
        vattr_null(&verf);
        verf.va_atime.tv_sec = fxdr_unsigned(a->verf[0]);
        verf.va_atime.tv_nsec = static_cast<int32_t>(fxdr_unsigned(a->verf[1]));
        error = VOP_SETATTR(*vpp, &verf, c->cred);
        if (error != 0) {
            vput(*vpp);
            *vpp = nullptr;
        }
    }
    return error;
}

// The name exists: only a new size applies to it.  *vpp (locked) stays.
int create_existing(srv_call* c, struct namei_request* req, create_args* a, struct vnode** vpp) {
    struct vnode* vp = req->result_vp;
    struct vnode* dvp = req->parent_vp;
    const bool rdonly = (req->comp.flags & NL_READONLY) != 0;
    (void)VOP_ABORTOP(dvp, &req->comp);
    // "." is its own directory, under the one lock *vpp keeps.
    if (dvp == vp)
        vrele(dvp);
    else
        vput(dvp);
    req->parent_vp = nullptr;
    req->result_vp = nullptr;
    *vpp = vp;
    if (!a->size_given) return 0;
    int error = nfsrv_access(vp, VWRITE, c->cred, rdonly, c->l, 0);
    if (error == 0) {
        struct vattr sz;
        vattr_null(&sz);
        sz.va_size = a->va.va_size;
        error = VOP_SETATTR(vp, &sz, c->cred);
    }
    return error;
}

// An exclusive create found its name: the same verifier means the call is
// a retransmission of the one that made the file.
int check_verifier(const create_args* a, const struct vattr* va) {
    uint32_t stored[2];
    txdr_nfsv3time(&va->va_atime, stored);
    return libkern::memcmp(stored, a->verf, sizeof stored) == 0 ? 0 : EEXIST;
}

}  // namespace

extern "C" int nfsrv_create(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq) {
    srv_call c(nd, slp, l, mrq);
    dir_wcc dir;
    struct namei_request req;
    int error;
    const int done = lookup_name(&c, &req, &dir, NL_OP_CREATE, kCreateFlags, &error);
    if (done >= 0) return done;
    if (error != 0) {
        dir.release();
        return c.reply_wcc(error, &dir);
    }
    create_args a;
    vattr_null(&a.va);
    bool exists_early = false;
    const bool exists = req.result_vp != nullptr;
    error = c.v3 ? decode_create_v3(&c, &a, exists, &exists_early) : decode_create_v2(&c, &a);
    if (error != 0 || exists_early) {
        abandon_lookup(&req, &dir, true);
        if (error != 0) return c.drop(error);
        return c.reply_wcc(EEXIST, &dir);
    }
    struct vnode* vp = nullptr;
    error = exists ? create_existing(&c, &req, &a, &vp) : create_new(&c, &req, &a, &vp);
    pathbuf_destroy(req.pathbuf);
    nfsrv_fh rfh;
    struct vattr va;
    if (vp != nullptr) {
        if (error == 0) error = nfsrv_composefh(vp, &rfh, c.v3);
        if (error == 0) error = VOP_GETATTR(vp, &va, c.cred);
        vput(vp);
        if (error == 0 && exists && c.v3 && a.how == NFSV3CREATE_EXCLUSIVE) error = check_verifier(&a, &va);
    }
    return c.reply_created(error, &rfh, &va, &dir);
}

// ---- MKNOD (version 3).

namespace {

// The node type and, for device nodes, the device number; *bad is the
// status of an argument refused (the type, or a major or minor too large).
int decode_mknod(srv_call* c, struct vattr* va, int* bad) {
    uint32_t* tl;
    int error = nfsm_dissect(&c->pc, NFSX_UNSIGNED, &tl);
    if (error != 0) return error;
    const enum vtype type = nfsv3tov_type(fxdr_unsigned(*tl));
    if (type != VSOCK && type != VFIFO && type != VBLK && type != VCHR) {
        *bad = NFSERR_BADTYPE;
        return 0;
    }
    error = nfsm_srvsattr(&c->pc, va);
    if (error != 0) return error;
    va->va_type = type;
    if (type == VBLK || type == VCHR) {
        error = nfsm_dissect(&c->pc, 2 * NFSX_UNSIGNED, &tl);
        if (error != 0) return error;
        const uint32_t major = fxdr_unsigned(tl[0]);
        const uint32_t minor = fxdr_unsigned(tl[1]);
        if (major >= 4096 || minor >= (1u << 20)) {
            *bad = EINVAL;
            return 0;
        }
        va->va_rdev = devsw_dev(major, minor);
    }
    return 0;
}

int mknod_new(srv_call* c, struct namei_request* req, struct vattr* va, struct vnode** vpp) {
    if (va->va_mode == static_cast<uint32_t>(VNOVAL)) va->va_mode = 0;
    va->va_size = static_cast<uint64_t>(VNOVAL);
    struct vnode* dvp = req->parent_vp;
    int error;
    if (va->va_type == VSOCK) {
        error = VOP_CREATE(dvp, vpp, &req->comp, va);
    } else {
        if (va->va_type != VFIFO) {
            error = kauth_authorize_system(c->cred, KAUTH_SYSTEM_MKNOD, 0, nullptr, nullptr, nullptr);
            if (error != 0) {
                abort_lookup(req, true);
                return error;
            }
        }
        error = VOP_MKNOD(dvp, vpp, &req->comp, va);
    }
    vput(dvp);
    req->parent_vp = nullptr;
    if (error == 0) (void)vn_lock(*vpp, LK_EXCLUSIVE | LK_RETRY);
    return error;
}

}  // namespace

extern "C" int nfsrv_mknod(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq) {
    srv_call c(nd, slp, l, mrq);
    dir_wcc dir;
    struct namei_request req;
    int error;
    const int done = lookup_name(&c, &req, &dir, NL_OP_CREATE, kCreateFlags, &error);
    if (done >= 0) return done;
    if (error != 0) {
        dir.fetch_post_release(&c);
        return c.reply_wcc(error, &dir);
    }
    struct vattr va;
    vattr_null(&va);
    int bad = 0;
    error = decode_mknod(&c, &va, &bad);
    if (error != 0) {
        abandon_lookup(&req, &dir, true);
        return c.drop(error);
    }
    struct vnode* vp = nullptr;
    if (bad != 0 || req.result_vp != nullptr) {
        abort_lookup(&req, true);
        error = bad != 0 ? bad : EEXIST;
    } else {
        error = mknod_new(&c, &req, &va, &vp);
    }
    pathbuf_destroy(req.pathbuf);
    nfsrv_fh rfh;
    struct vattr rva;
    if (vp != nullptr) {
        error = nfsrv_composefh(vp, &rfh, 1);
        if (error == 0) error = VOP_GETATTR(vp, &rva, c.cred);
        vput(vp);
    }
    return c.reply_created(error, &rfh, &rva, &dir);
}

// ---- MKDIR, SYMLINK.

namespace {

// Version 2 MKDIR and SYMLINK use only the mode word of their record.
int decode_v2_mode(srv_call* c, struct vattr* va, uint32_t mask) {
    uint32_t* tl;
    int error = nfsm_dissect(&c->pc, NFSX_V2SATTR, &tl);
    if (error != 0) return error;
    va->va_mode = fxdr_unsigned(tl[0]) & mask;
    return 0;
}

// A symbolic link's target, NUL-terminated into *bufp (len + 1 bytes of
// kmem); ENAMETOOLONG before anything is read when it is too long.
int decode_target(srv_call* c, char** bufp, uint32_t* lenp) {
    uint32_t* tl;
    int error = nfsm_dissect(&c->pc, NFSX_UNSIGNED, &tl);
    if (error != 0) return error;
    const uint32_t len = fxdr_unsigned(*tl);
    if (len > NFS_MAXPATHLEN) return ENAMETOOLONG;
    char* buf = static_cast<char*>(kmem_alloc(len + 1, KM_SLEEPOK));
    struct iovec iov = {buf, len};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = len;
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    error = nfsm_mbuftouio(&c->pc.md, &uio, static_cast<int>(len), &c->pc.dpos);
    if (error != 0) {
        kmem_free(buf, len + 1);
        return error;
    }
    buf[len] = '\0';
    *bufp = buf;
    *lenp = len;
    return 0;
}

// A MKDIR or SYMLINK call: its creating lookup leaves the parent locked
// and an existing result referenced.
struct make_call {
    srv_call c;
    dir_wcc dir;
    struct namei_request req = {};
    make_call(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq)
        : c(nd, slp, l, mrq) {}
};

// Decodes the handle and name and looks the name up.  Returns -1 to go
// on; otherwise the handler's result with the call answered or dropped.
int make_lookup(make_call* m) {
    int error;
    const int done = lookup_name(&m->c, &m->req, &m->dir, NL_OP_CREATE, kMakeFlags, &error);
    if (done >= 0) return done;
    if (error != 0) {
        m->dir.release();
        return m->c.reply_wcc(error, &m->dir);
    }
    return -1;
}

// Gives up a made call after an argument could not be decoded.
int make_drop(make_call* m, int error) {
    abandon_lookup(&m->req, &m->dir, false);
    return m->c.drop(error);
}

}  // namespace

extern "C" int nfsrv_mkdir(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq) {
    make_call m(nd, slp, l, mrq);
    int error = make_lookup(&m);
    if (error >= 0) return error;
    struct vattr va;
    vattr_null(&va);
    error = m.c.v3 ? nfsm_srvsattr(&m.c.pc, &va) : decode_v2_mode(&m.c, &va, 07777);
    if (error != 0) return make_drop(&m, error);
    va.va_type = VDIR;
    if (va.va_mode == static_cast<uint32_t>(VNOVAL)) va.va_mode = 0;
    struct vnode* vp = nullptr;
    if (m.req.result_vp != nullptr) {
        abort_lookup(&m.req, false);
        error = EEXIST;
    } else {
        error = VOP_MKDIR(m.req.parent_vp, &vp, &m.req.comp, &va);
        vput(m.req.parent_vp);
        m.req.parent_vp = nullptr;
        if (error != 0) vp = nullptr;
    }
    pathbuf_destroy(m.req.pathbuf);
    nfsrv_fh rfh;
    struct vattr rva;
    if (vp != nullptr) {
        (void)vn_lock(vp, LK_SHARED | LK_RETRY);
        error = nfsrv_composefh(vp, &rfh, m.c.v3);
        if (error == 0) error = VOP_GETATTR(vp, &rva, m.c.cred);
        vput(vp);
    }
    return m.c.reply_created(error, &rfh, &rva, &m.dir);
}

extern "C" int nfsrv_symlink(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l,
                             struct mbuf** mrq) {
    make_call m(nd, slp, l, mrq);
    int error = make_lookup(&m);
    if (error >= 0) return error;
    struct vattr va;
    vattr_null(&va);
    char* target = nullptr;
    uint32_t tlen = 0;
    error = m.c.v3 ? nfsm_srvsattr(&m.c.pc, &va) : 0;
    if (error == 0) error = decode_target(&m.c, &target, &tlen);
    if (error == 0 && !m.c.v3) error = decode_v2_mode(&m.c, &va, 0xffff);
    if (error != 0 && error != ENAMETOOLONG) {
        if (target != nullptr) kmem_free(target, tlen + 1);
        return make_drop(&m, error);
    }
    va.va_type = VLNK;
    if (va.va_mode == static_cast<uint32_t>(VNOVAL)) va.va_mode = 0;
    struct vnode* vp = nullptr;
    if (error == 0 && m.req.result_vp != nullptr) error = EEXIST;
    if (error != 0) {
        abort_lookup(&m.req, false);
    } else {
        error = VOP_SYMLINK(m.req.parent_vp, &vp, &m.req.comp, &va, target);
        vput(m.req.parent_vp);
        m.req.parent_vp = nullptr;
        if (error != 0) vp = nullptr;
    }
    pathbuf_destroy(m.req.pathbuf);
    if (target != nullptr) kmem_free(target, tlen + 1);
    nfsrv_fh rfh;
    struct vattr rva;
    if (vp != nullptr && !m.c.v3) {
        vrele(vp);
        vp = nullptr;
    }
    if (vp != nullptr) {
        (void)vn_lock(vp, LK_SHARED | LK_RETRY);
        error = nfsrv_composefh(vp, &rfh, 1);
        if (error == 0) error = VOP_GETATTR(vp, &rva, m.c.cred);
        vput(vp);
    }
    if (!m.c.v3) {
        m.dir.release();
        (void)m.c.reply(0, error);
        return 0;
    }
    return m.c.reply_created(error, &rfh, &rva, &m.dir);
}

// ---- REMOVE, RMDIR.

namespace {

// The checks before an entry goes: a directory may not be unlinked as a
// file, nor a file removed as a directory, nor "." , nor a mount's root
// or a directory with a file system mounted on it.
int remove_check(const struct namei_request* req, bool rmdir) {
    const struct vnode* dvp = req->parent_vp;
    const struct vnode* vp = req->result_vp;
    if (!rmdir) {
        if (vp->v_type == VDIR) return EPERM;
        if (vp->v_vflag & VV_ROOT) return EBUSY;
        return 0;
    }
    if (vp->v_type != VDIR) return ENOTDIR;
    if (vp == dvp) return EINVAL;
    if ((vp->v_vflag & VV_ROOT) || vp->v_mountedhere != nullptr) return EBUSY;
    return 0;
}

int remove_entry(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq, bool rmdir) {
    srv_call c(nd, slp, l, mrq);
    dir_wcc dir;
    struct namei_request req;
    int error;
    const int done = lookup_name(&c, &req, &dir, NL_OP_DELETE, kRemoveFlags, &error);
    if (done >= 0) return done;
    if (error == 0) {
        error = remove_check(&req, rmdir);
        if (error != 0)
            abort_lookup(&req, true);
        else if (rmdir)
            error = VOP_RMDIR(req.parent_vp, req.result_vp, &req.comp);
        else
            error = VOP_REMOVE(req.parent_vp, req.result_vp, &req.comp);
        pathbuf_destroy(req.pathbuf);
    }
    if (c.v3)
        dir.fetch_post_release(&c);
    else
        dir.release();
    return c.reply_wcc(error, &dir);
}

}  // namespace

extern "C" int nfsrv_remove(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq) {
    return remove_entry(nd, slp, l, mrq, false);
}

extern "C" int nfsrv_rmdir(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq) {
    return remove_entry(nd, slp, l, mrq, true);
}

// ---- RENAME.

namespace {

struct rename_call {
    srv_call c;
    dir_wcc fdir, tdir;
    struct namei_request fromnd = {}, tond = {};
    struct mount* locked_fs = nullptr;  // whose rename lock is held
    bool have_from = false, have_to = false;
    rename_call(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq)
        : c(nd, slp, l, mrq) {}

    void unlock_fs() {
        if (locked_fs != nullptr) locked_fs->mnt_op->vfs_renamelock_exit(locked_fs);
        locked_fs = nullptr;
    }
    // The source side: its directory and file referenced, unlocked.
    void release_from() {
        if (!have_from) return;
        struct vnode* fdvp = fromnd.parent_vp;
        if (fdvp != nullptr) {
            (void)VOP_ABORTOP(fdvp, &fromnd.comp);
            vrele(fdvp);
        }
        if (fromnd.result_vp != nullptr) vrele(fromnd.result_vp);
        pathbuf_destroy(fromnd.pathbuf);
        have_from = false;
    }
    // The target side: its directory and an existing target locked.
    void release_to() {
        if (!have_to) return;
        abort_lookup(&tond, true);
        pathbuf_destroy(tond.pathbuf);
        have_to = false;
    }
    int reply(int error) {
        if (c.v3) {
            fdir.fetch_post_release(&c);
            tdir.fetch_post_release(&c);
        } else {
            fdir.release();
            tdir.release();
        }
        struct nfsm_build bc = c.reply(2 * NFSX_V3WCCDATA, error);
        if (c.v3) {
            nfsm_srvwcc(c.nd, fdir.pre_err, &fdir.pre, fdir.post_err, &fdir.post, &bc.mb, &bc.bpos);
            nfsm_srvwcc(c.nd, tdir.pre_err, &tdir.pre, tdir.post_err, &tdir.post, &bc.mb, &bc.bpos);
        }
        return 0;
    }
    int drop(int error) {
        release_to();
        release_from();
        unlock_fs();
        fdir.release();
        tdir.release();
        return c.drop(error);
    }
};

// Under the rename lock, the source looked up again: the name may have
// changed while nothing was locked.  Leaves both source vnodes unlocked.
int rename_source(rename_call* r) {
    struct vnode* fdvp = r->fromnd.parent_vp;
    (void)VOP_UNLOCK(fdvp);
    struct mount* mp = fdvp->v_mount;
    int error = mp->mnt_op->vfs_renamelock_enter(mp);
    if (error != 0) return error;
    r->locked_fs = mp;
    vrele(r->fromnd.result_vp);
    r->fromnd.result_vp = nullptr;
    if (dot_or_dotdot(&r->fromnd.comp)) return EINVAL;
    (void)vn_lock(fdvp, LK_EXCLUSIVE | LK_RETRY);
    struct vnode* fvp = nullptr;
    error = relookup(fdvp, &fvp, &r->fromnd.comp, 0);
    if (error == 0) {
        r->fromnd.result_vp = fvp;
        if (fvp != fdvp) (void)VOP_UNLOCK(fvp);
    }
    (void)VOP_UNLOCK(fdvp);
    return error;
}

// The checks between source and target, each with its version 3 and
// version 2 status; -1 when the rename names one entry twice.
int rename_check(const rename_call* r) {
    const struct vnode* fdvp = r->fromnd.parent_vp;
    const struct vnode* fvp = r->fromnd.result_vp;
    const struct vnode* tdvp = r->tond.parent_vp;
    const struct vnode* tvp = r->tond.result_vp;
    const bool v3 = r->c.v3;
    if (tvp != nullptr) {
        if (fvp->v_type == VDIR && tvp->v_type != VDIR) return v3 ? EEXIST : EISDIR;
        if (fvp->v_type != VDIR && tvp->v_type == VDIR) return v3 ? EEXIST : ENOTDIR;
        if (tvp->v_type == VDIR && tvp->v_mountedhere != nullptr) return v3 ? EXDEV : ENOTEMPTY;
    }
    if (fvp->v_type == VDIR && fvp->v_mountedhere != nullptr) return v3 ? EXDEV : ENOTEMPTY;
    if (fvp->v_mount != tdvp->v_mount) return v3 ? EXDEV : ENOTEMPTY;
    if (fvp == tdvp) return v3 ? EINVAL : ENOTEMPTY;
    if (fvp == tvp && fdvp == tdvp && r->fromnd.comp.namelen == r->tond.comp.namelen &&
        libkern::memcmp(r->fromnd.comp.name, r->tond.comp.name, r->fromnd.comp.namelen) == 0)
        return -1;
    return 0;
}

// Decodes the target and looks it up with the caller's own identity (the
// source's export may have mapped it).  -1 to go on, else the result.
int rename_target(rename_call* r, uid_t saved_uid) {
    nfsrv_fh tfh;
    uint32_t len = 0;
    int error = r->c.decode_fh(&tfh);
    if (error == 0) error = r->c.decode_namelen(&len);
    if (error == 0 && len > NFS_MAXNAMLEN) error = EBADRPC;
    if (error != 0) return r->drop(error);
    if (r->c.badfh) {
        r->release_from();
        r->unlock_fs();
        r->fdir.release();
        return r->c.garbage();
    }
    kauth_cred_seteuid(r->c.cred, saved_uid);
    lookup_init(&r->c, &r->tond, NL_OP_RENAME, kRenameToFlags);
    error = r->c.namei(&r->tond, &tfh, len, &r->tdir.dirp, 0);
    r->tdir.fetch_pre(&r->c, &r->tond, error);
    if (error != 0) {
        r->release_from();
        r->unlock_fs();
        return r->reply(error);
    }
    r->have_to = true;
    return -1;
}

}  // namespace

extern "C" int nfsrv_rename(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq) {
    rename_call r(nd, slp, l, mrq);
    nfsrv_fh ffh;
    uint32_t len = 0;
    int error = r.c.decode_fh(&ffh);
    if (error == 0) error = r.c.decode_namelen(&len);
    if (error != 0) return r.c.drop(error);
    if (r.c.badfh) return r.c.garbage();
    if (len > NFS_MAXNAMLEN) return r.reply(ENAMETOOLONG);
    const uid_t saved_uid = kauth_cred_geteuid(r.c.cred);
    lookup_init(&r.c, &r.fromnd, NL_OP_DELETE, kRenameFromFlags);
    error = r.c.namei(&r.fromnd, &ffh, len, &r.fdir.dirp, 0);
    r.fdir.fetch_pre(&r.c, &r.fromnd, error);
    if (error != 0) return r.reply(error);
    r.have_from = true;
    error = rename_source(&r);
    if (error != 0) {
        r.release_from();
        r.unlock_fs();
        // The target's arguments stay unread: they cannot change the
        // answer.
        return r.reply(error);
    }
    error = rename_target(&r, saved_uid);
    if (error >= 0) return error;
    error = rename_check(&r);
    if (error == 0) {
        error = VOP_RENAME(r.fromnd.parent_vp, r.fromnd.result_vp, &r.fromnd.comp, r.tond.parent_vp,
                           r.tond.result_vp, &r.tond.comp);
        r.fromnd.parent_vp = r.fromnd.result_vp = nullptr;
        r.tond.parent_vp = r.tond.result_vp = nullptr;
        pathbuf_destroy(r.fromnd.pathbuf);
        pathbuf_destroy(r.tond.pathbuf);
        r.have_from = r.have_to = false;
    } else {
        r.release_to();
        r.release_from();
        if (error == -1) error = 0;
    }
    r.unlock_fs();
    return r.reply(error);
}

// ---- LINK.

extern "C" int nfsrv_link(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l, struct mbuf** mrq) {
    srv_call c(nd, slp, l, mrq);
    nfsrv_fh fh, dfh;
    uint32_t len = 0;
    int error = c.decode_fh(&fh);
    if (error == 0) error = c.decode_fh(&dfh);
    if (error == 0) error = c.decode_namelen(&len);
    if (error != 0) return c.drop(error);
    if (c.badfh) return c.garbage();
    dir_wcc dir;
    int attr_err = ENOENT;
    struct vattr va;
    struct vnode* vp = nullptr;
    if (len > NFS_MAXNAMLEN) {
        error = ENAMETOOLONG;
    } else {
        int rdonly = 0;
        error = nfsrv_fhtovp(&fh, 0, &vp, c.cred, slp, nd->nd_nam, &rdonly, nd->nd_flag & ND_KERBAUTH, 0);
        if (error == 0 && vp->v_type == VDIR) error = EPERM;
    }
    if (error == 0) {
        struct namei_request req;
        lookup_init(&c, &req, NL_OP_CREATE, kMakeFlags);
        error = c.namei(&req, &dfh, len, &dir.dirp, 0);
        dir.fetch_pre(&c, &req, error);
        if (error == 0) {
            if (req.result_vp != nullptr)
                error = EEXIST;
            else if (vp->v_mount != req.parent_vp->v_mount)
                error = EXDEV;
            if (error != 0)
                abort_lookup(&req, false);
            else
                error = VOP_LINK(req.parent_vp, vp, &req.comp);  // consumes the parent
            pathbuf_destroy(req.pathbuf);
        }
    }
    if (vp != nullptr) {
        if (c.v3) attr_err = getattr_shared(vp, &va, c.cred);
        vrele(vp);
    }
    if (c.v3)
        dir.fetch_post_release(&c);
    else
        dir.release();
    struct nfsm_build bc = c.reply(NFSX_V3POSTOPATTR + NFSX_V3WCCDATA, error);
    if (c.v3) {
        nfsm_srvpostopattr(nd, attr_err, &va, &bc.mb, &bc.bpos);
        nfsm_srvwcc(nd, dir.pre_err, &dir.pre, dir.post_err, &dir.post, &bc.mb, &bc.bpos);
    }
    return 0;
}
