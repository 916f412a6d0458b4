// Reading a directory: READDIR (both versions) and READDIRPLUS (version
// 3) fill one directory block of the buffered layer with dirent records.
// The block is cut in 512-byte fragments that no record crosses; each
// record ends with the cookie at which reading resumes after it (the last
// 8 bytes) and a slot for the 32-bit cookie of translating mounts (the 4
// before).  READDIRPLUS also refreshes the entries' nodes and enters their
// names in the name cache.

#include "nfs/nfs_callsubs.h"
#include "nfs/nfs_bio.h"
#include "nfs/nfs_vnops.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "nfs/xdr_subs.h"
#include "lib/libkern/libkern.h"
#include "sys/dirent.h"
#include "sys/lwp.h"
#include "sys/namei.h"
#include "sys/uio.h"

namespace {

// What the directory calls leave at the end of each record.
constexpr int kCookieBytes = 8;
constexpr int kTailBytes = 4 + kCookieBytes;

// A record naming namlen bytes: the 8-aligned header and name, then the
// two cookies.
inline int reclen_of(uint32_t namlen) { return static_cast<int>(((namlen + 21) & ~7u) + 16); }

// The block being filled: the uio's single kernel segment.
struct dirblk {
    struct uio* uio;
    int fragused;           // bytes used in the current 512-byte fragment
    struct dirent* last;    // the last record written, or null
};

char* blk_pos(const struct dirblk* b) { return static_cast<char*>(b->uio->uio_iov->iov_base); }

// The uio takes n bytes of the block; its offset is the cookie and moves
// separately.
void blk_take(struct dirblk* b, int n) {
    struct iovec* iov = b->uio->uio_iov;
    iov->iov_base = static_cast<char*>(iov->iov_base) + n;
    iov->iov_len -= static_cast<size_t>(n);
    b->uio->uio_resid -= static_cast<size_t>(n);
    b->fragused = (b->fragused + n) % NFS_DIRFRAGSIZ;
}

void set_cookie(struct dirent* dp, uint64_t cookie) {
    char* end = reinterpret_cast<char*>(dp) + dp->d_reclen;
    memcpy(end - kCookieBytes, &cookie, kCookieBytes);
}

uint64_t get_cookie(const struct dirent* dp) {
    uint64_t cookie;
    memcpy(&cookie, reinterpret_cast<const char*>(dp) + dp->d_reclen - kCookieBytes, kCookieBytes);
    return cookie;
}

// Ends the current fragment: its unused rest joins the last record, whose
// cookie moves to the record's new end.
void frag_close(struct dirblk* b) {
    if (b->fragused == 0) return;
    const int left = NFS_DIRFRAGSIZ - b->fragused;
    const uint64_t cookie = get_cookie(b->last);
    memset(blk_pos(b), 0, static_cast<size_t>(left));
    b->last->d_reclen = static_cast<uint16_t>(b->last->d_reclen + left);
    set_cookie(b->last, cookie);
    blk_take(b, left);
}

// Writes the record of one entry, its name copied from the reply (padding
// skipped).  The caller has made room for it.
int rec_put(struct dirblk* b, struct nfsm_parse* pc, uint64_t fileid, uint32_t namlen, int reclen) {
    auto* dp = reinterpret_cast<struct dirent*>(blk_pos(b));
    memset(dp, 0, static_cast<size_t>(reclen));
    dp->d_fileno = fileid;
    dp->d_reclen = static_cast<uint16_t>(reclen);
    dp->d_namlen = static_cast<uint16_t>(namlen);
    dp->d_type = DT_UNKNOWN;
    struct iovec iov = {dp->d_name, namlen};
    struct uio nuio = {};
    nuio.uio_iov = &iov;
    nuio.uio_iovcnt = 1;
    nuio.uio_resid = namlen;
    nuio.uio_rw = UIO_READ;
    uio_setup_sysspace(&nuio);
    const int error = nfsm_mbuftouio(&pc->md, &nuio, static_cast<int>(namlen), &pc->dpos);
    if (error != 0) return error;
    b->last = dp;
    blk_take(b, reclen);
    return 0;
}

// Makes room for a record of reclen bytes: a new fragment when it does not
// fit this one.  False when the block has no room left for it.
bool rec_room(struct dirblk* b, int reclen) {
    if (reclen > NFS_DIRFRAGSIZ - b->fragused) frag_close(b);
    return static_cast<size_t>(reclen) <= b->uio->uio_resid;
}

// Version 3 cookies are the server's 8 bytes as two raw words; with
// swapped cookies the first word on the wire is the low half.
uint64_t cookie_from_wire(const uint32_t* tl, bool swap) {
    const uint32_t hi = swap ? tl[1] : tl[0];
    const uint32_t lo = swap ? tl[0] : tl[1];
    return (uint64_t{hi} << 32) | lo;
}

void cookie_to_wire(uint64_t off, uint32_t* tl, bool swap) {
    const auto hi = static_cast<uint32_t>(off >> 32);
    const auto lo = static_cast<uint32_t>(off);
    tl[0] = swap ? lo : hi;
    tl[1] = swap ? hi : lo;
}

bool swapped(struct vnode* vp) { return (VFSTONFS(vp->v_mount)->nm_iflag & NFSMNT_SWAPCOOKIE) != 0; }

// One entry's head: file id and name length (1..255).
int entry_head(struct nfsm_parse* pc, bool v3, uint64_t* fileid, uint32_t* namlen) {
    uint32_t* tl = nullptr;
    const int error = nfsm_dissect(pc, (v3 ? 3 : 2) * NFSX_UNSIGNED, &tl);
    if (error != 0) return error;
    *fileid = v3 ? fxdr_hyper(tl) : fxdr_unsigned(tl[0]);
    *namlen = fxdr_unsigned(tl[v3 ? 2 : 1]);
    return *namlen == 0 || *namlen > NFS_MAXNAMLEN ? EBADRPC : 0;
}

// The entry's cookie; the record (when written) takes it and the uio's
// offset moves to it.
int entry_cookie(struct nfsm_parse* pc, struct vnode* vp, struct dirent* dp) {
    const bool v3 = nfs_isv3(vp);
    uint32_t* tl = nullptr;
    const int error = nfsm_dissect(pc, (v3 ? 2 : 1) * NFSX_UNSIGNED, &tl);
    if (error != 0 || dp == nullptr) return error;
    const uint64_t cookie = v3 ? cookie_from_wire(tl, swapped(vp)) : fxdr_unsigned(*tl);
    set_cookie(dp, cookie);
    return 0;
}

// The request of a READDIR or READDIRPLUS from the uio's offset.
struct mbuf* dir_request(struct vnode* vp, struct uio* uiop, int procid) {
    struct nfs_mount_state* nmp = VFSTONFS(vp->v_mount);
    struct nfs_node* dnp = VTONFS(vp);
    const bool v3 = nfs_isv3(vp);
    struct nfsm_build bc;
    struct mbuf* mreq = nfsm_reqhead(dnp, procid, NFSX_FH(v3) + 6 * NFSX_UNSIGNED, &bc);
    nfsm_fhtom(&bc, vp, v3);
    if (!v3) {
        uint32_t* tl = nfsm_build(&bc, 2 * NFSX_UNSIGNED);
        tl[0] = txdr_unsigned(static_cast<uint32_t>(uiop->uio_offset));
        tl[1] = txdr_unsigned(static_cast<uint32_t>(nmp->nm_readdirsize));
        return mreq;
    }
    const bool plus = procid == NFSPROC_READDIRPLUS;
    uint32_t* tl = nfsm_build(&bc, (plus ? 6 : 5) * NFSX_UNSIGNED);
    cookie_to_wire(static_cast<uint64_t>(uiop->uio_offset), tl, swapped(vp));
    memcpy(tl + 2, dnp->n_cookieverf, NFSX_V3COOKIEVERF);
    tl[4] = txdr_unsigned(static_cast<uint32_t>(nmp->nm_readdirsize));
    if (plus) tl[5] = txdr_unsigned(static_cast<uint32_t>(nmp->nm_rsize));
    return mreq;
}

// The head of a version 3 reply: the directory's attributes and, unless
// the call failed, the new cookie verifier.  error is the call's.
int dir_reply_head(struct vnode** vpp, struct nfsm_parse* pc, int error) {
    int attrflag = 0;
    int perr = nfsm_postop_attr(vpp, pc, &attrflag, 0);
    if (perr != 0 || error != 0) return perr != 0 ? perr : error;
    uint32_t* tl = nullptr;
    perr = nfsm_dissect(pc, NFSX_V3COOKIEVERF, &tl);
    if (perr == 0) memcpy(VTONFS(*vpp)->n_cookieverf, tl, NFSX_V3COOKIEVERF);
    return perr;
}

// A version 3 reply's end-of-directory flag, or the end anyway when the
// server gave nothing that was placed in the block.
int dir_reply_eof(struct nfsm_parse* pc, const struct uio* uiop, bool* more) {
    uint32_t* tl = nullptr;
    const int error = nfsm_dissect(pc, NFSX_UNSIGNED, &tl);
    if (error != 0) return error;
    *more = *tl == nfs_false && uiop->uio_resid < NFS_DIRBLKSIZ;
    return 0;
}

// The block's end: the last fragment closed, and the end-of-directory
// cookie kept when the directory's end was reached.
void dir_finish(struct vnode* vp, struct dirblk* b, bool atend) {
    frag_close(b);
    if (atend) {
        struct nfs_node* dnp = VTONFS(vp);
        dnp->n_direofoffset = static_cast<uint64_t>(b->uio->uio_offset);
        dnp->n_flag |= NN_EOF_VALID;
    }
}

// Whether another call should fill the rest of the block: only while at
// least half a reply still fits.
bool another_call(struct vnode* vp, const struct uio* uiop) {
    return uiop->uio_resid >= static_cast<size_t>(VFSTONFS(vp->v_mount)->nm_readdirsize / 2);
}

// One entry's name, fileid and cookie: written into the block while it has
// room (*bigenough), skipped otherwise.  *dpp: the written record, or null.
int entry_put(struct vnode* vp, struct nfsm_parse* pc, bool v3, struct dirblk* b, bool* bigenough,
              struct dirent** dpp) {
    uint64_t fileid = 0;
    uint32_t namlen = 0;
    int error = entry_head(pc, v3, &fileid, &namlen);
    if (error != 0) return error;
    const int reclen = reclen_of(namlen);
    *bigenough = rec_room(b, reclen);
    struct dirent* dp = nullptr;
    if (*bigenough) {
        error = rec_put(b, pc, fileid, namlen, reclen);
        dp = b->last;
    } else {
        error = nfsm_adv(pc, static_cast<int>(nfsm_rndup(namlen)));
    }
    if (error == 0) error = entry_cookie(pc, vp, dp);
    if (error == 0 && dp != nullptr) b->uio->uio_offset = static_cast<off_t>(get_cookie(dp));
    *dpp = dp;
    return error;
}

// The entries of one READDIR reply.  *more: entries follow; *bigenough:
// the block still has room.
int readdir_entries(struct vnode* vp, struct nfsm_parse* pc, struct dirblk* b, bool* more, bool* bigenough) {
    const bool v3 = nfs_isv3(vp);
    uint32_t* tl = nullptr;
    int error = nfsm_dissect(pc, NFSX_UNSIGNED, &tl);
    *more = error == 0 && *tl != nfs_false;
    while (error == 0 && *more && *bigenough) {
        struct dirent* dp = nullptr;
        error = entry_put(vp, pc, v3, b, bigenough, &dp);
        if (error == 0) error = nfsm_dissect(pc, NFSX_UNSIGNED, &tl);
        if (error == 0) *more = *tl != nfs_false;
    }
    return error;
}

}  // namespace

int nfs_readdirrpc(struct vnode* vp, struct uio* uiop, kauth_cred_t cred) {
    const bool v3 = nfs_isv3(vp);
    struct dirblk b = {uiop, 0, nullptr};
    bool more = true;
    bool bigenough = true;
    int error = 0;
    while (more && bigenough) {
        struct mbuf* mreq = dir_request(vp, uiop, NFSPROC_READDIR);
        struct nfsm_call c;
        error = nfsm_request(VTONFS(vp), mreq, NFSPROC_READDIR, curlwp, cred, &c);
        if (c.mrep == nullptr) return error;
        if (v3) error = dir_reply_head(&vp, &c.pc, error);
        if (error == 0) error = readdir_entries(vp, &c.pc, &b, &more, &bigenough);
        if (error == 0 && !more) {
            if (v3) {
                error = dir_reply_eof(&c.pc, uiop, &more);
            } else {
                uint32_t* tl = nullptr;
                error = nfsm_dissect(&c.pc, NFSX_UNSIGNED, &tl);
                if (error == 0) more = *tl == nfs_false && uiop->uio_resid < NFS_DIRBLKSIZ;
            }
        }
        m_freem(c.mrep);
        if (error != 0) return error;
        if (more && bigenough && !another_call(vp, uiop)) bigenough = false;
    }
    dir_finish(vp, &b, bigenough);
    return 0;
}

namespace {

// A READDIRPLUS entry's attributes and handle.
struct plus_extra {
    bool hasattr;
    uint32_t fattr[NFSX_V3FATTR / NFSX_UNSIGNED];
    uint8_t* fhp;  // into the reply, or null
    int fhsize;
};

int plus_tail(struct nfsm_parse* pc, struct plus_extra* x) {
    uint32_t* tl = nullptr;
    int error = nfsm_dissect(pc, NFSX_UNSIGNED, &tl);
    if (error != 0) return error;
    x->hasattr = *tl != nfs_false;
    if (x->hasattr) {
        error = nfsm_dissect(pc, NFSX_V3FATTR, &tl);
        if (error != 0) return error;
        memcpy(x->fattr, tl, NFSX_V3FATTR);
    }
    error = nfsm_dissect(pc, NFSX_UNSIGNED, &tl);
    if (error != 0 || *tl == nfs_false) return error;
    // Skipped or not, a handle is only read within its bounds.
    return nfsm_getfh(pc, 1, &x->fhp, &x->fhsize);
}

// Refreshes the node an entry names, when it can be had without waiting,
// and gives the written record its type and a name-cache entry.
void plus_node(struct vnode* dvp, struct plus_extra* x, struct dirent* dp, kauth_cred_t cred) {
    struct nfs_node* dnp = VTONFS(dvp);
    struct vnode* nvp = nullptr;
    if (x->fhsize == dnp->n_fhsize && memcmp(x->fhp, dnp->n_fhp, static_cast<size_t>(x->fhsize)) == 0) {
        vref(dvp);
        nvp = dvp;
    } else {
        struct nfs_node* np = nullptr;
        if (nfs_nget1(dvp->v_mount, x->fhp, x->fhsize, &np, LK_NOWAIT) != 0) return;
        nvp = NFSTOV(np);
    }
    struct vnode* lvp = nvp;
    if (nfs_loadattrcache(&lvp, x->fattr, nullptr, 0) == 0 && dp != nullptr) {
        dp->d_type = static_cast<uint8_t>(nfs_vttoif(lvp->v_type) >> 12);
        if (dp->d_namlen < 32) {
            struct componentname cn = {};
            cn.op = NL_OP_LOOKUP;
            cn.flags = NL_MAKE_ENTRY;
            cn.cred = cred;
            cn.name = dp->d_name;
            cn.namelen = dp->d_namlen;
            nfs_cache_enter(dvp, lvp, &cn);
        }
    }
    if (nvp == dvp) vrele(nvp);
    else vput(nvp);
}

// The entries of one READDIRPLUS reply.
int readdirplus_entries(struct vnode* vp, struct nfsm_parse* pc, struct dirblk* b, bool* more, bool* bigenough,
                        kauth_cred_t cred) {
    uint32_t* tl = nullptr;
    int error = nfsm_dissect(pc, NFSX_UNSIGNED, &tl);
    *more = error == 0 && *tl != nfs_false;
    while (error == 0 && *more && *bigenough) {
        struct dirent* dp = nullptr;
        error = entry_put(vp, pc, true, b, bigenough, &dp);
        struct plus_extra x = {};
        if (error == 0) error = plus_tail(pc, &x);
        if (error == 0 && x.hasattr && x.fhp != nullptr) plus_node(vp, &x, dp, cred);
        if (error == 0) error = nfsm_dissect(pc, NFSX_UNSIGNED, &tl);
        if (error == 0) *more = *tl != nfs_false;
    }
    return error;
}

}  // namespace

int nfs_readdirplusrpc(struct vnode* vp, struct uio* uiop, kauth_cred_t cred) {
    struct dirblk b = {uiop, 0, nullptr};
    bool more = true;
    bool bigenough = true;
    int error = 0;
    while (more && bigenough) {
        struct mbuf* mreq = dir_request(vp, uiop, NFSPROC_READDIRPLUS);
        struct nfsm_call c;
        error = nfsm_request(VTONFS(vp), mreq, NFSPROC_READDIRPLUS, curlwp, cred, &c);
        if (c.mrep == nullptr) return error;
        error = dir_reply_head(&vp, &c.pc, error);
        if (error == 0) error = readdirplus_entries(vp, &c.pc, &b, &more, &bigenough, cred);
        if (error == 0 && !more) error = dir_reply_eof(&c.pc, uiop, &more);
        m_freem(c.mrep);
        if (error != 0) return error;
        if (more && bigenough && !another_call(vp, uiop)) bigenough = false;
    }
    dir_finish(vp, &b, bigenough);
    return 0;
}
