// The server's file handles and name lookups: a client's handle becomes a
// vnode only through the export check of the client's address, and a
// name or public (WebNFS) path is looked up from a directory handle.  A
// public path never resolves outside the file system exported as public:
// ".." at its root stays there, absolute paths and links start at that
// root, and what is found is export-checked for the client.

#include "nfs/nfs_export.h"

#include <machine/cpu.h>

#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "netinet/in.h"
#include "netinet6/in6.h"
#include "nfs/nfs.h"
#include "nfs/nfsm_subs.h"
#include "nfs/nfsproto.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pool.h"
#include "sys/socket.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

namespace {

// The reason of an authentication error for a credential the export
// deems too weak.
constexpr int AUTH_TOOWEAK = 5;

// Handlers run with the export list read-locked by the server thread.
void export_list_held() LOCK_ANNOTATION(assert_shared_capability(netexport_lock)) {
    KASSERT(rw_lock_held(&netexport_lock));
}

bool unreserved_port(const struct mbuf* nam) {
    const struct sockaddr* sa = mtod(nam, const struct sockaddr*);
    if (sa->sa_family == AF_INET)
        return ntohs(reinterpret_cast<const struct sockaddr_in*>(sa)->sin_port) >= IPPORT_RESERVED;
    if (sa->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const struct sockaddr_in6*>(sa)->sin6_port) >= IPPORT_RESERVED;
    return false;
}

// The request runs as the export's anonymous user.
void take_identity(kauth_cred_t cred, kauth_cred_t anon) {
    const uid_t uid = kauth_cred_geteuid(anon);
    const gid_t gid = kauth_cred_getegid(anon);
    kauth_cred_setuid(cred, uid);
    kauth_cred_seteuid(cred, uid);
    kauth_cred_setsvuid(cred, uid);
    kauth_cred_setgid(cred, gid);
    kauth_cred_setegid(cred, gid);
    kauth_cred_setsvgid(cred, gid);
    gid_t groups[KAUTH_NGROUPS];
    u_int n = kauth_cred_ngroups(anon);
    if (n > KAUTH_NGROUPS) n = KAUTH_NGROUPS;
    for (u_int i = 0; i < n; i++) groups[i] = kauth_cred_group(anon, i);
    (void)kauth_cred_setgroups(cred, groups, n, UINT32_MAX, UIO_SYSSPACE);
}

// The system handle a client's handle stands for; null when it cannot be
// one.  The identifier's own length must lie inside the bytes received,
// or the file system would read past them.
fhandle_t* client_handle(struct nfsrv_fh* fhp, int pubflag) REQUIRES_SHARED(netexport_lock) {
    if (nfs_ispublicfh(fhp)) return pubflag && nfs_pub.np_valid ? nfs_pub.np_handle : nullptr;
    if (fhp->nsfh_size < FHANDLE_SIZE_MIN || fhp->nsfh_size > NFSX_V3FHMAX) return nullptr;
    auto* fh = reinterpret_cast<fhandle_t*>(fhp->nsfh_data);
    return fhandle_size(fh) <= fhp->nsfh_size ? fh : nullptr;
}

}  // namespace

extern "C" {

bool nfs_ispublicfh(const struct nfsrv_fh* fhp) {
    if (fhp->nsfh_size == 0) return true;
    if (fhp->nsfh_size != NFSX_V2FH) return false;
    for (uint32_t i = 0; i < NFSX_V2FH; i++)
        if (fhp->nsfh_data[i] != 0) return false;
    return true;
}

int nfsrv_comparefh(const struct nfsrv_fh* a, const struct nfsrv_fh* b) {
    if (a->nsfh_size != b->nsfh_size) return static_cast<int>(a->nsfh_size - b->nsfh_size);
    return memcmp(a->nsfh_data, b->nsfh_data, a->nsfh_size);
}

void nfsrv_copyfh(struct nfsrv_fh* dst, const struct nfsrv_fh* src) {
    dst->nsfh_size = src->nsfh_size;
    memcpy(dst->nsfh_data, src->nsfh_data, src->nsfh_size);
}

int nfsrv_fhtovp(struct nfsrv_fh* fhp, int lockflag, struct vnode** vpp, kauth_cred_t cred,
                 struct nfsrv_socket* slp, struct mbuf* nam, int* rdonlyp, int kerbflag, int pubflag) {
    (void)slp;
    export_list_held();
    *vpp = nullptr;
    fhandle_t* fh = client_handle(fhp, pubflag);
    if (fh == nullptr) return ESTALE;
    struct mount* mp = nullptr;
    int exflags = 0;
    kauth_cred_t anon = nullptr;
    int error = netexport_check(fh->fh_fsid, nam, &mp, &exflags, &anon);
    if (error != 0) return error;
    if (mp->mnt_op->vfs_fhtovp == nullptr) return ESTALE;
    struct vnode* vp = nullptr;
    error = VFS_FHTOVP(mp, &fh->fh_fid, &vp);
    if (error != 0) return error;
    const bool weak = (exflags & (MNT_EXNORESPORT | MNT_EXPUBLIC)) == 0 && nam != nullptr && unreserved_port(nam);
    const bool kerb_wrong = ((exflags & MNT_EXKERB) != 0) != (kerbflag != 0);
    if (weak || kerb_wrong) {
        vput(vp);
        return NFSRV_AUTHERR | AUTH_TOOWEAK;
    }
    if (kauth_cred_geteuid(cred) == 0 || (exflags & MNT_EXPORTANON)) take_identity(cred, anon);
    *rdonlyp = (exflags & MNT_EXRDONLY) != 0;
    if (!lockflag) VOP_UNLOCK(vp);
    *vpp = vp;
    return 0;
}

int nfsrv_composefh(struct vnode* vp, struct nfsrv_fh* fhp, bool v3) {
    memset(fhp->nsfh_data, 0, sizeof fhp->nsfh_data);
    size_t size = sizeof fhp->nsfh_data;
    int error = vfs_composefh(vp, reinterpret_cast<fhandle_t*>(fhp->nsfh_data), &size);
    if (error == E2BIG) return EOPNOTSUPP;
    if (error != 0) return error;
    if (!v3) {
        if (size > NFSX_V2FH) return EOPNOTSUPP;
        size = NFSX_V2FH;  // zero-padded
    }
    if (size % NFSX_UNSIGNED != 0) return EOPNOTSUPP;
    fhp->nsfh_size = static_cast<uint32_t>(size);
    return 0;
}

}  // extern "C"

namespace {

// Copies len bytes of name at the cursor into buf (NUL-terminated) and
// moves the cursor past the name's padding.
int copy_name(struct mbuf** mdp, char** dposp, uint32_t len, char* buf, bool pub) {
    struct mbuf* md = *mdp;
    char* pos = *dposp;
    uint32_t left = len;
    while (left > 0) {
        const int avail = nfsm_left(md, pos);
        if (avail <= 0) {
            md = md->m_next;
            if (md == nullptr) return EBADRPC;
            pos = mtod(md, char*);
            continue;
        }
        const uint32_t n = static_cast<uint32_t>(avail) < left ? static_cast<uint32_t>(avail) : left;
        for (uint32_t i = 0; i < n; i++)
            if (pos[i] == '\0' || (pos[i] == '/' && !pub)) return EACCES;
        memcpy(buf, pos, n);
        buf += n;
        pos += n;
        left -= n;
    }
    *buf = '\0';
    struct nfsm_parse pc = {md, pos};
    const int error = nfsm_adv(&pc, static_cast<int>(nfsm_rndup(len) - len));
    if (error != 0) return error;
    *mdp = pc.md;
    *dposp = pc.dpos;
    return 0;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A public path in place: the native-path marker dropped, %-escapes
// decoded.  An escape must be two hexadecimal digits (ENOENT otherwise)
// and may not make a NUL or a '/' (EACCES), which would cut the path or
// split a name the client sent as one.
int decode_public(char* buf) {
    if (static_cast<uint8_t>(buf[0]) >= 0x80) {
        if (static_cast<uint8_t>(buf[0]) != 0x80) return EIO;
        memmove(buf, buf + 1, strlen(buf));
    }
    char* w = buf;
    for (const char* r = buf; *r != '\0';) {
        if (*r != '%') {
            *w++ = *r++;
            continue;
        }
        const int hi = hexval(r[1]);
        const int lo = hi < 0 ? -1 : hexval(r[2]);
        if (lo < 0) return ENOENT;
        const char c = static_cast<char>(hi * 16 + lo);
        if (c == '\0' || c == '/') return EACCES;
        *w++ = c;
        r += 3;
    }
    *w = '\0';
    return buf[0] == '\0' ? ENOENT : 0;
}

// Releases what a completed lookup holds, as its flags locked it.
void release_lookup(struct namei_request* req) {
    struct vnode* vp = req->result_vp;
    struct vnode* dvp = req->parent_vp;
    const bool leaf_locked = (req->comp.flags & NL_LOCK_LEAF) != 0;
    if (dvp != nullptr && dvp == vp) {
        vrele(vp);
        vput(dvp);
    } else {
        if (vp != nullptr) {
            if (leaf_locked)
                vput(vp);
            else
                vrele(vp);
        }
        if (dvp != nullptr) vput(dvp);
    }
    req->result_vp = nullptr;
    req->parent_vp = nullptr;
}

int exported_to(const struct mount* mp, struct mbuf* nam) REQUIRES_SHARED(netexport_lock) {
    struct mount* emp = nullptr;
    int exflags = 0;
    kauth_cred_t anon = nullptr;
    return netexport_check(mp->mnt_stat.f_fsidx, nam, &emp, &exflags, &anon) == 0 ? 0 : EACCES;
}

// One public path being walked: cur is the directory reached (referenced,
// unlocked), never above root; path holds what is left to resolve.
struct public_walk {
    struct namei_request* req;
    struct mbuf* nam;
    struct vnode* root;
    struct vnode* cur;
    char* path;  // MAXPATHLEN bytes
    char* next;  // the next component inside path
    uint32_t links;
};

void walk_move(public_walk& w, struct vnode* to) {
    vref(to);
    vrele(w.cur);
    w.cur = to;
}

// The single name (len bytes) in cur, referenced and unlocked, links not
// followed.
int walk_step(public_walk& w, const char* name, size_t len, struct vnode** vpp) {
    struct pathbuf* pb = pathbuf_create("");
    if (pb == nullptr) return ENOMEM;
    memcpy(pb->buffer, name, len);
    pb->buffer[len] = '\0';
    struct namei_request sub{};
    sub.pathbuf = pb;
    sub.comp.op = NL_OP_LOOKUP;
    sub.comp.flags = w.req->comp.flags & NL_READONLY;
    sub.comp.cred = w.req->comp.cred;
    const int error = lookup_for_nfsd(&sub, w.cur, 1);
    pathbuf_destroy(pb);
    if (error == 0) *vpp = sub.result_vp;
    return error;
}

int read_link(struct vnode* vp, kauth_cred_t cred, char* buf, size_t* lenp) {
    struct iovec iov = {buf, MAXPATHLEN};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_offset = 0;
    uio.uio_resid = MAXPATHLEN;
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    int error = VOP_READLINK(vp, &uio, cred);
    VOP_UNLOCK(vp);
    if (error == 0 && uio.uio_resid == MAXPATHLEN) error = ENOENT;
    *lenp = MAXPATHLEN - static_cast<size_t>(uio.uio_resid);
    return error;
}

// Replaces the link's name by its text, in front of rest; an absolute
// text starts again at the public root.
int walk_link(public_walk& w, struct vnode* link, const char* rest) {
    if (w.links++ >= MAXSYMLINKS) return ELOOP;
    char* text = static_cast<char*>(pool_cache_get(pnbuf_cache, PR_SLEEPOK));
    size_t len = 0;
    int error = read_link(link, w.req->comp.cred, text, &len);
    const size_t restlen = strlen(rest);
    if (error == 0 && len + 1 + restlen >= MAXPATHLEN) error = ENAMETOOLONG;
    if (error == 0) {
        text[len] = '/';
        memcpy(text + len + 1, rest, restlen + 1);
        memcpy(w.path, text, len + 1 + restlen + 1);
        w.next = w.path;
        if (w.path[0] == '/') walk_move(w, w.root);
    }
    pool_cache_put(pnbuf_cache, text);
    return error;
}

// The final name through the caller's own request (its operation, flags
// and locking), then the result checked against the client's exports.
int walk_last(public_walk& w, struct pathbuf* pb, const char* name, size_t len) REQUIRES_SHARED(netexport_lock) {
    struct namei_request* req = w.req;
    memcpy(pb->buffer, name, len);
    pb->buffer[len] = '\0';
    req->pathbuf = pb;
    int error = lookup_for_nfsd(req, w.cur, 1);
    if (error != 0) return error;
    struct vnode* vp = req->result_vp != nullptr ? req->result_vp : req->parent_vp;
    if (vp != nullptr && vp->v_mount != nullptr) error = exported_to(vp->v_mount, w.nam);
    if (error != 0) release_lookup(req);
    return error;
}

// One component: 1 when the walk moved on, 0 when it ended (*errorp).
int walk_component(public_walk& w, struct pathbuf* pb, int* errorp) REQUIRES_SHARED(netexport_lock) {
    char* p = w.next;
    while (*p == '/') p++;
    char* end = p;
    while (*end != '\0' && *end != '/') end++;
    char* rest = end;
    while (*rest == '/') rest++;
    const bool last = *rest == '\0';
    size_t len = static_cast<size_t>(end - p);
    const char* name = p;
    // The root's parent is the root: nothing above it is served.
    if (len == 0 || (len == 2 && p[0] == '.' && p[1] == '.' && w.cur == w.root)) {
        name = ".";
        len = 1;
    }
    if (len == 1 && name[0] == '.' && !last) {
        w.next = rest;
        return 1;
    }
    const bool follow_last = (w.req->comp.op & NL_OP_MASK) == NL_OP_LOOKUP;
    if (last && !follow_last) {
        *errorp = walk_last(w, pb, name, len);
        return 0;
    }
    struct vnode* vp = nullptr;
    int error = walk_step(w, name, len, &vp);
    if (error == 0 && vp->v_type == VLNK) {
        error = walk_link(w, vp, rest);
        vrele(vp);
        *errorp = error;
        return error == 0;
    }
    if (error == 0 && last) {
        vrele(vp);
        *errorp = walk_last(w, pb, name, len);
        return 0;
    }
    if (error == 0 && vp->v_type != VDIR) error = ENOTDIR;
    if (error == 0 && vp->v_mount != w.cur->v_mount) error = exported_to(vp->v_mount, w.nam);
    if (error == 0) {
        vrele(w.cur);
        w.cur = vp;
        w.next = rest;
        return 1;
    }
    if (vp != nullptr) vrele(vp);
    *errorp = error;
    return 0;
}

int public_lookup(struct namei_request* req, struct pathbuf* pb, struct vnode* dp, struct mbuf* nam)
    REQUIRES_SHARED(netexport_lock) {
    struct vnode* root = nullptr;
    int error = VFS_ROOT(dp->v_mount, &root);
    if (error != 0) return error;
    VOP_UNLOCK(root);
    public_walk w = {req, nam, root, nullptr, nullptr, nullptr, 0};
    w.path = static_cast<char*>(pool_cache_get(pnbuf_cache, PR_SLEEPOK));
    strlcpy(w.path, pb->buffer, MAXPATHLEN);
    w.next = w.path;
    w.cur = w.path[0] == '/' ? root : dp;
    vref(w.cur);
    while (walk_component(w, pb, &error)) {}
    vrele(w.cur);
    vrele(root);
    pool_cache_put(pnbuf_cache, w.path);
    return error;
}

}  // namespace

extern "C" {

int nfs_namei(struct namei_request* req, struct nfsrv_fh* fhp, uint32_t len, struct nfsrv_socket* slp,
              struct mbuf* nam, struct mbuf** mdp, char** dposp, struct vnode** retdirp, struct lwp* l,
              int kerbflag, int pubflag) {
    (void)l;
    export_list_held();
    *retdirp = nullptr;
    if (len >= MAXPATHLEN) return ENAMETOOLONG;
    if (len == 0) return EACCES;
    struct pathbuf* pb = pathbuf_create("");
    if (pb == nullptr) return ENOMEM;
    int error = copy_name(mdp, dposp, len, pb->buffer, pubflag != 0);
    struct vnode* dp = nullptr;
    int rdonly = 0;
    if (error == 0) error = nfsrv_fhtovp(fhp, 0, &dp, req->comp.cred, slp, nam, &rdonly, kerbflag, pubflag);
    if (error == 0 && dp->v_type != VDIR) {
        vrele(dp);
        error = ENOTDIR;
    }
    if (error == 0 && pubflag) {
        error = decode_public(pb->buffer);
        if (error != 0) vrele(dp);
    }
    if (error != 0) {
        pathbuf_destroy(pb);
        return error;
    }
    if (rdonly) req->comp.flags |= NL_READONLY;
    *retdirp = dp;
    if (pubflag) {
        error = public_lookup(req, pb, dp, nam);
    } else {
        // Nothing above an exported file system's root is served; its
        // file system is not asked either (tmpfs locks its root twice).
        if ((dp->v_vflag & VV_ROOT) && strcmp(pb->buffer, "..") == 0) pb->buffer[1] = '\0';
        req->comp.flags |= NL_NO_CROSSMOUNT;
        req->pathbuf = pb;
        error = lookup_for_nfsd(req, dp, 1);
    }
    if (error != 0) {
        pathbuf_destroy(pb);
        req->pathbuf = nullptr;
    }
    return error;
}

}  // extern "C"
