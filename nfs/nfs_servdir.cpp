// The server's directory reading: READDIR (versions 2 and 3) and the
// version 3 READDIRPLUS, which adds each entry's handle and attributes.
// The directory is read with VOP_READDIR into a temporary buffer, entries
// clients must not see (deleted, whiteouts) are dropped, and the rest are
// translated straight into the reply until the client's limits are met.
//
// The client's counts are cut to the transfer limit, as READ's are, so
// that no reply outgrows the largest record.  A count with room for no
// entry at all answers too small (10005) rather than an empty list that
// is not at the end, which a client would ask for again without end; a
// count of 0 is answered so at once, never by re-reading an empty buffer.
//
// The directory is held referenced but unlocked between reads; each read
// and the attribute fetch after it run under its exclusive lock.

#include "lib/libkern/libkern.h"
#include "nfs/nfs.h"
#include "nfs/nfs_export.h"
#include "nfs/nfs_serv.h"
#include "nfs/nfs_servrw.h"
#include "nfs/nfsm_subs.h"
#include "nfs/nfsrv_socket.h"
#include "nfs/xdr_subs.h"
#include "sys/dirent.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

using namespace nfsrv_data;

namespace {

constexpr uint32_t kDirBlock = 1024;

// One directory call: its arguments and what the reads found.
struct dir_call {
    dir_call(struct nfsrv_request* r, struct nfsrv_socket* s, bool version3, bool withattrs)
        : nd(r), slp(s), v3(version3), plus(withattrs) {}
    struct nfsrv_request* nd;
    struct nfsrv_socket* slp;
    bool v3;
    bool plus;
    uint64_t off = 0;      // the read offset (the client's cookie, then advanced)
    uint32_t count = 0;    // READDIR count / READDIRPLUS maxcount, cut
    uint32_t fullsiz = 0;  // the read buffer's size
    struct vnode* vp = nullptr;
    int rdonly = 0;
    struct vattr at = {};
    int getret = 1;
    char* rbuf = nullptr;
    uint32_t datasize = 0;  // bytes the last read gave
    int eof = 0;
    int64_t* cookies = nullptr;
    int ncookies = 0;
};

bool dgram_socket(const struct nfsrv_socket* slp, const struct nfsrv_request* nd) {
    if (slp != nullptr && slp->ns_so != nullptr) return slp->ns_so->so_type == SOCK_DGRAM;
    return nd->nd_nam2 != nullptr;
}

void free_cookies(struct dir_call* c) {
    if (c->cookies != nullptr) kmem_free(c->cookies, static_cast<size_t>(c->ncookies) * sizeof(int64_t));
    c->cookies = nullptr;
    c->ncookies = 0;
}

// The status alone, with version 3's optional attributes (getret 0: the
// directory's).
void dir_status(struct dir_call* c, int error, int getret, struct mbuf** mrq) {
    struct nfsm_build bc;
    c->nd->nd_repstat = error;
    (void)nfs_rephead(NFSX_V3POSTOPATTR, c->nd, c->slp, error, 0, nullptr, mrq, &bc.mb, &bc.bpos);
    if (c->v3 && body_follows(error)) nfsm_srvpostopattr(c->nd, getret, &c->at, &bc.mb, &bc.bpos);
}

// Success up to the first entry: version 3 sends the attributes and the
// cookie verifier.
struct nfsm_build dir_start(struct dir_call* c, int hint, struct mbuf** mrq) {
    struct nfsm_build bc;
    c->nd->nd_repstat = 0;
    (void)nfs_rephead(hint, c->nd, c->slp, 0, 0, nullptr, mrq, &bc.mb, &bc.bpos);
    if (c->v3) {
        nfsm_srvpostopattr(c->nd, c->getret, &c->at, &bc.mb, &bc.bpos);
        txdr_hyper(c->at.va_filerev, nfsm_build(&bc, NFSX_V3COOKIEVERF));
    }
    return bc;
}

void dir_end(struct nfsm_build* bc, bool eof) {
    uint32_t* tl = nfsm_build(bc, 2 * NFSX_UNSIGNED);
    tl[0] = nfs_false;
    tl[1] = eof ? nfs_true : nfs_false;
}

// Decodes the arguments and finds the directory, unlocked; false when the
// handler's result is already final (*result).
bool dir_open(struct dir_call* c, struct lwp* l, struct mbuf** mrq, int* result) {
    struct nfsrv_request* nd = c->nd;
    struct nfsm_parse pc = {nd->nd_md, nd->nd_dpos};
    struct nfsrv_fh fh;
    *result = lead_fh(nd, c->slp, mrq, &pc, c->v3, &fh);
    if (*result >= 0) return false;
    *result = 0;
    uint32_t* tl = nullptr;
    const int words = !c->v3 ? 2 : c->plus ? 6 : 5;
    if (nfsm_dissect(&pc, words * NFSX_UNSIGNED, &tl)) {
        *result = drop_call(nd, EBADRPC);
        return false;
    }
    c->off = c->v3 ? fxdr_hyper(tl) : fxdr_unsigned(tl[0]);
    const uint32_t siz = fxdr_unsigned(tl[c->v3 ? 4 : 1]);
    c->count = c->plus ? fxdr_unsigned(tl[5]) : siz;
    const uint32_t limit = transfer_limit(c->v3, dgram_socket(c->slp, nd));
    const uint64_t rounded = (static_cast<uint64_t>(siz) + kDirBlock - 1) & ~static_cast<uint64_t>(kDirBlock - 1);
    c->fullsiz = static_cast<uint32_t>(rounded > limit ? limit : rounded);
    if (c->count > limit) c->count = limit;

    int error = request_vnode(nd, c->slp, &fh, &c->vp, &c->rdonly);
    if (error == 0 && c->vp->v_type != VDIR) error = ENOTDIR;
    if (error == 0 && (c->v3 || c->plus)) {
        c->getret = VOP_GETATTR(c->vp, &c->at, nd->nd_cr);
        error = c->getret;
    }
    if (error == 0) error = nfsrv_access(c->vp, VEXEC, nd->nd_cr, c->rdonly, l, 0);
    if (error == 0 && c->fullsiz == 0) error = NFSERR_TOOSMALL;
    if (error != 0) {
        if (c->vp != nullptr) vput(c->vp);
        c->vp = nullptr;
        dir_status(c, error, c->getret, mrq);
        *result = drop_call(nd, 0);
        return false;
    }
    (void)VOP_UNLOCK(c->vp);
    c->rbuf = static_cast<char*>(kmem_alloc(c->fullsiz, KM_SLEEPOK));
    return true;
}

// A file system that cannot turn file numbers into vnodes makes
// READDIRPLUS unusable: the client is told so and falls back to READDIR.
int vget_probe(struct dir_call* c) {
    struct vnode* nvp = nullptr;
    const int error = c->vp->v_mount->mnt_op->vfs_vget(c->vp->v_mount, c->at.va_fileid, &nvp);
    if (error == 0) {
        vput(nvp);
        return 0;
    }
    return error == EOPNOTSUPP ? NFSERR_NOTSUPP : EIO;
}

// One read at c->off into the whole buffer: 0 or the call's error.
int dir_read(struct dir_call* c) {
    struct iovec iov = {c->rbuf, c->fullsiz};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_offset = static_cast<off_t>(c->off);
    uio.uio_resid = c->fullsiz;
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    c->eof = 0;
    free_cookies(c);
    (void)vn_lock(c->vp, LK_EXCLUSIVE | LK_RETRY);
    int error = VOP_READDIR(c->vp, &uio, c->nd->nd_cr, &c->eof, &c->cookies, &c->ncookies);
    c->off = static_cast<uint64_t>(uio.uio_offset);
    // A file system may give no cookies for an empty read (the end): only
    // entries without cookies cannot be answered.
    if (error == 0 && c->cookies == nullptr && uio.uio_resid != c->fullsiz) error = EPERM;
    if (c->v3) {
        c->getret = VOP_GETATTR(c->vp, &c->at, c->nd->nd_cr);
        if (error == 0) error = c->getret;
    }
    (void)VOP_UNLOCK(c->vp);
    if (error == 0 && c->plus && c->getret == 0) {
        error = vget_probe(c);
        if (error != 0) c->getret = 1;
    }
    c->datasize = c->fullsiz - static_cast<uint32_t>(uio.uio_resid);
    return error;
}

// Walks the entries of the buffer with their cookies; stops at the data's
// end, the cookies' end, or a record that does not fit.
struct dir_cursor {
    char* pos;
    char* end;
    int64_t* cookie;
    int left;

    bool valid() const {
        if (left <= 0 || end - pos < static_cast<ptrdiff_t>(offsetof(struct dirent, d_name))) return false;
        const auto* dp = reinterpret_cast<const struct dirent*>(pos);
        return dp->d_reclen <= end - pos && offsetof(struct dirent, d_name) + dp->d_namlen < dp->d_reclen;
    }
    const struct dirent* dp() const { return reinterpret_cast<const struct dirent*>(pos); }
    bool hidden() const { return dp()->d_fileno == 0 || dp()->d_type == DT_WHT; }
    void next() {
        pos += dp()->d_reclen;
        cookie++;
        left--;
    }
};

// Reads until the buffer holds a visible entry: true with the cursor on
// it; false when the call is answered (*mrq) or ends.
bool dir_fill(struct dir_call* c, struct dir_cursor* cur, struct mbuf** mrq) {
    for (;;) {
        const uint64_t start = c->off;
        const int error = dir_read(c);
        if (error != 0) {
            dir_status(c, error, c->getret, mrq);
            return false;
        }
        *cur = {c->rbuf, c->rbuf + c->datasize, c->cookies, c->ncookies};
        while (cur->valid() && cur->hidden()) {
            c->off = static_cast<uint64_t>(*cur->cookie);
            cur->next();
        }
        if (c->datasize != 0 && cur->valid()) return true;
        // Nothing visible: the end, unless the file system has more.
        // A file system whose cookies do not move on is at its end too.
        if (c->datasize == 0 || c->eof || c->ncookies == 0 || c->off == start) {
            struct nfsm_build bc = dir_start(c, 4 * NFSX_UNSIGNED, mrq);
            dir_end(&bc, true);
            return false;
        }
    }
}

void put_entry_head(struct dir_call* c, struct nfsm_build* bc, const struct dirent* dp) {
    uint32_t* tl = nfsm_build(bc, (c->v3 ? 3 : 2) * NFSX_UNSIGNED);
    *tl++ = nfs_true;
    if (c->v3)
        txdr_hyper(dp->d_fileno, tl);
    else
        *tl = txdr_unsigned(static_cast<uint32_t>(dp->d_fileno));
    (void)nfsm_strtom(bc, dp->d_name, dp->d_namlen, 0xffff);
}

void put_cookie(struct dir_call* c, struct nfsm_build* bc, int64_t cookie) {
    if (c->v3)
        txdr_hyper(static_cast<uint64_t>(cookie), nfsm_build(bc, NFSX_HYPER));
    else
        *nfsm_build(bc, NFSX_UNSIGNED) = txdr_unsigned(static_cast<uint32_t>(cookie));
}

// Answers too small in place of a reply with no entry that is not the end.
void too_small(struct dir_call* c, struct mbuf** mrq) {
    m_freem(*mrq);
    dir_status(c, NFSERR_TOOSMALL, c->getret, mrq);
}

void readdir_entries(struct dir_call* c, struct dir_cursor* cur, struct mbuf** mrq) {
    struct nfsm_build bc = dir_start(c, static_cast<int>(c->datasize) + (c->v3 ? 96 : 0), mrq);
    uint32_t len = 12;
    bool full = false;
    int put = 0;
    for (; cur->valid(); cur->next()) {
        if (cur->hidden()) continue;
        const uint32_t nlen = cur->dp()->d_namlen;
        len += 4 * NFSX_UNSIGNED + nfsm_rndup(nlen) + (c->v3 ? 2 * NFSX_UNSIGNED : 0);
        if (len > c->count) {
            full = true;
            break;
        }
        put_entry_head(c, &bc, cur->dp());
        put_cookie(c, &bc, *cur->cookie);
        put++;
    }
    if (put == 0 && full) {
        too_small(c, mrq);
        return;
    }
    dir_end(&bc, c->eof && !full);
}

// An entry's handle and attributes: false when they cannot be had (the
// entry is then left out).
bool plus_lookup(struct dir_call* c, const struct dirent* dp, struct nfsrv_fh* fh, struct vattr* va) {
    struct vnode* nvp = nullptr;
    if (c->vp->v_mount->mnt_op->vfs_vget(c->vp->v_mount, dp->d_fileno, &nvp) != 0) return false;
    const bool ok = nfsrv_composefh(nvp, fh, true) == 0 && VOP_GETATTR(nvp, va, c->nd->nd_cr) == 0;
    vput(nvp);
    return ok;
}

void put_plus_tail(struct dir_call* c, struct nfsm_build* bc, const struct nfsrv_fh* fh, const struct vattr* va) {
    uint32_t* tl = nfsm_build(bc, NFSX_V3POSTOPATTR);
    *tl++ = nfs_true;
    nfsm_srvfattr(c->nd, va, tl);
    tl = nfsm_build(bc, 2 * NFSX_UNSIGNED);
    tl[0] = nfs_true;
    tl[1] = txdr_unsigned(fh->nsfh_size);
    if (fh->nsfh_size > 0) {
        char* p = nfsm_build<char>(bc, static_cast<int>(nfsm_rndup(fh->nsfh_size)));
        libkern::memset(p, 0, nfsm_rndup(fh->nsfh_size));
        libkern::memcpy(p, fh->nsfh_data, fh->nsfh_size);
    }
}

void readdirplus_entries(struct dir_call* c, struct dir_cursor* cur, struct mbuf** mrq) {
    struct nfsm_build bc = dir_start(c, static_cast<int>(c->count), mrq);
    uint32_t dirlen = 104, replen = 104;
    bool full = false;
    int put = 0;
    for (; cur->valid(); cur->next()) {
        if (cur->hidden()) continue;
        struct nfsrv_fh fh;
        struct vattr va;
        if (!plus_lookup(c, cur->dp(), &fh, &va)) continue;
        const uint32_t name = nfsm_rndup(cur->dp()->d_namlen);
        dirlen += 6 * NFSX_UNSIGNED + name;
        replen += 37 * NFSX_UNSIGNED + name;
        if (replen > c->count || dirlen > c->fullsiz) {
            full = true;
            break;
        }
        put_entry_head(c, &bc, cur->dp());
        put_cookie(c, &bc, *cur->cookie);
        put_plus_tail(c, &bc, &fh, &va);
        put++;
    }
    if (put == 0 && full) {
        too_small(c, mrq);
        return;
    }
    dir_end(&bc, c->eof && !full);
}

int dir_serve(struct dir_call* c, struct lwp* l, struct mbuf** mrq) {
    int result = 0;
    if (!dir_open(c, l, mrq, &result)) return result;
    struct dir_cursor cur;
    if (dir_fill(c, &cur, mrq)) {
        if (c->plus)
            readdirplus_entries(c, &cur, mrq);
        else
            readdir_entries(c, &cur, mrq);
    }
    vrele(c->vp);
    free_cookies(c);
    kmem_free(c->rbuf, c->fullsiz);
    return drop_call(c->nd, 0);
}

}  // namespace

extern "C" int nfsrv_readdir(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l,
                             struct mbuf** mrq) {
    struct dir_call c(nd, slp, (nd->nd_flag & ND_NFSV3) != 0, false);
    return dir_serve(&c, l, mrq);
}

extern "C" int nfsrv_readdirplus(struct nfsrv_request* nd, struct nfsrv_socket* slp, struct lwp* l,
                                 struct mbuf** mrq) {
    struct dir_call c(nd, slp, true, true);
    return dir_serve(&c, l, mrq);
}
