// The calls that move file data: READ, WRITE (with the stability levels
// and the server's write verifier that decide what must be sent again),
// COMMIT and READLINK.  The buffered layer calls them with a uio over one
// buffer or one run of pages; they split it into pieces of the mount's
// read or write size.
//
// READ, WRITE and COMMIT present the node's read or write credential: the
// one of the last open for that mode, which later I/O by other threads
// (the I/O threads, the page daemon) must carry, never the file owner's.

#include "nfs/nfs_callsubs.h"
#include "nfs/nfs_vnops.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "nfs/xdr_subs.h"
#include "lib/libkern/libkern.h"
#include "sys/condvar.h"
#include "sys/iostat.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/pool.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/uio.h"

namespace {

// Page-protected data mbufs still pointing into the writer's pages.  The
// last free (by the transport, maybe at interrupt level, maybe of a
// retransmitted copy) wakes the writer, which must not return before.
struct nfs_writerpc_ctx {
    kmutex_t lock;
    kcondvar_t cv;  // "nfsmblk"
    int refcnt GUARDED_BY(lock);
};

// Moves uio's current segment back by n bytes it had consumed.  The data
// calls are given one segment, which the builders only advance in place.
void uio_backup(struct uio* uiop, size_t n) {
    uiop->uio_iov->iov_base = static_cast<char*>(uiop->uio_iov->iov_base) - n;
    uiop->uio_iov->iov_len += n;
    uiop->uio_resid += n;
    uiop->uio_offset -= static_cast<off_t>(n);
}

void uio_advance(struct uio* uiop, size_t n) {
    uiop->uio_iov->iov_base = static_cast<char*>(uiop->uio_iov->iov_base) + n;
    uiop->uio_iov->iov_len -= n;
    uiop->uio_resid -= n;
    uiop->uio_offset += static_cast<off_t>(n);
}

// The next piece of a transfer with left bytes to go.
uint32_t piece(size_t left, int size) {
    return left < static_cast<size_t>(size) ? static_cast<uint32_t>(left) : static_cast<uint32_t>(size);
}

// Whether [off, off + len) passes the end of the mount's largest file.
bool beyond_maxfile(const struct nfs_mount_state* nmp, off_t off, size_t len) {
    if (off < 0) return false;
    const uint64_t end = static_cast<uint64_t>(off) + len;
    return end < static_cast<uint64_t>(off) || end > nmp->nm_maxfilesize;
}

// ---- READ

// One READ of len bytes at the uio's offset.  *got is what came, *eof the
// server's end-of-file flag (version 3).
int read_piece(struct vnode** vpp, struct uio* uiop, uint32_t len, uint32_t* got, bool* eof) {
    struct vnode* vp = *vpp;
    struct nfs_node* np = VTONFS(vp);
    const bool v3 = nfs_isv3(vp);
    struct nfsm_build bc;
    struct mbuf* mreq = nfsm_reqhead(np, NFSPROC_READ, NFSX_FH(v3) + 3 * NFSX_UNSIGNED, &bc);
    nfsm_fhtom(&bc, vp, v3);
    if (v3) {
        uint32_t* tl = nfsm_build(&bc, 3 * NFSX_UNSIGNED);
        txdr_hyper(static_cast<uint64_t>(uiop->uio_offset), tl);
        tl[2] = txdr_unsigned(len);
    } else {
        uint32_t* tl = nfsm_build(&bc, 3 * NFSX_UNSIGNED);
        tl[0] = txdr_unsigned(static_cast<uint32_t>(uiop->uio_offset));
        tl[1] = txdr_unsigned(len);
        tl[2] = 0;  // total count, unused
    }
    struct nfsm_call c;
    int error = nfsm_request(np, mreq, NFSPROC_READ, curlwp, np->n_rcred, &c);
    if (c.mrep == nullptr) return error;
    int perr = 0;
    uint32_t* tl = nullptr;
    if (v3) {
        int attrflag = 0;
        perr = nfsm_postop_attr(vpp, &c.pc, &attrflag, NAC_NOTRUNC);
        if (perr == 0 && error == 0) perr = nfsm_dissect(&c.pc, 2 * NFSX_UNSIGNED, &tl);
        if (perr == 0 && error == 0) *eof = fxdr_unsigned(tl[1]) != 0;
    } else if (error == 0) {
        perr = nfsm_loadattrcache(vpp, &c.pc.md, &c.pc.dpos, nullptr, NAC_NOTRUNC);
    }
    if (perr == 0 && error == 0) perr = nfsm_dissect(&c.pc, NFSX_UNSIGNED, &tl);
    if (perr == 0 && error == 0) {
        const uint32_t retlen = fxdr_unsigned(*tl);
        // More than was asked for would land beyond the piece in the uio.
        if (retlen > len) perr = EBADRPC;
        else perr = nfsm_mbuftouio(&c.pc.md, uiop, static_cast<int>(retlen), &c.pc.dpos);
        if (perr == 0) *got = retlen;
    }
    m_freem(c.mrep);
    return perr != 0 ? perr : error;
}

// ---- WRITE

struct write_state {
    int committed;         // weakest stability obtained so far
    bool stale;            // this call discovered a verifier change
};

// Records the verifier of a WRITE reply; true when this call is the first
// to see that it changed.
bool note_writeverf(struct nfs_mount_state* nmp, const uint32_t* verf) {
    bool discovered = false;
    mutex_enter(&nmp->nm_lock);
    if ((nmp->nm_iflag & NFSMNT_HASWRITEVERF) == 0) {
        memcpy(nmp->nm_writeverf, verf, NFSX_V3WRITEVERF);
        nmp->nm_iflag |= NFSMNT_HASWRITEVERF;
    } else if ((nmp->nm_iflag & NFSMNT_STALEWRITEVERF) || memcmp(verf, nmp->nm_writeverf, NFSX_V3WRITEVERF) != 0) {
        memcpy(nmp->nm_writeverf, verf, NFSX_V3WRITEVERF);
        if ((nmp->nm_iflag & NFSMNT_STALEWRITEVERF) == 0) {
            nmp->nm_iflag |= NFSMNT_STALEWRITEVERF;
            discovered = true;
        }
    }
    mutex_exit(&nmp->nm_lock);
    return discovered;
}

// The piece's data without a copy: an mbuf on the writer's own bytes.
void append_protected(struct mbuf* mreq, struct nfsm_build* bc, struct uio* uiop, uint32_t len,
                      struct nfs_writerpc_ctx* ctx) {
    struct mbuf* m = m_get(MBUF_WAIT, MT_DATA);
    struct m_ext* ext = &m->m_ext_storage;
    char* base = static_cast<char*>(uiop->uio_iov->iov_base);
    ext->ext_ref = m;
    ext->ext_refcnt = 1;
    ext->ext_flags = 0;
    ext->ext_buf = base;
    ext->ext_size = len;
    ext->ext_free = nfs_writerpc_extfree;
    ext->ext_arg = ctx;
    m->m_data = base;
    m->m_len = static_cast<int>(len);
    m->m_flags |= M_EXT | M_EXT_ROMAP;
    bc->mb->m_next = m;
    bc->mb = m;
    bc->bpos = base + len;
    uio_advance(uiop, len);
    mutex_enter(&ctx->lock);
    ctx->refcnt++;
    mutex_exit(&ctx->lock);
    nfs_zeropad(mreq, 0, static_cast<int>(nfsm_rndup(len) - len));
}

// The request of one WRITE piece, its data taken from the uio.
struct mbuf* write_request(struct vnode* vp, struct uio* uiop, uint32_t len, int iomode, bool pageprotected,
                           struct nfs_writerpc_ctx* ctx) {
    const bool v3 = nfs_isv3(vp);
    struct nfsm_build bc;
    struct mbuf* mreq = nfsm_reqhead(VTONFS(vp), NFSPROC_WRITE, NFSX_FH(v3) + 5 * NFSX_UNSIGNED, &bc);
    nfsm_fhtom(&bc, vp, v3);
    if (v3) {
        uint32_t* tl = nfsm_build(&bc, 5 * NFSX_UNSIGNED);
        txdr_hyper(static_cast<uint64_t>(uiop->uio_offset), tl);
        tl[2] = txdr_unsigned(len);
        tl[3] = txdr_unsigned(static_cast<uint32_t>(iomode));
        tl[4] = txdr_unsigned(len);
    } else {
        uint32_t* tl = nfsm_build(&bc, 4 * NFSX_UNSIGNED);
        tl[0] = tl[1] = txdr_unsigned(static_cast<uint32_t>(uiop->uio_offset));
        tl[2] = tl[3] = txdr_unsigned(len);
    }
    if (pageprotected) {
        append_protected(mreq, &bc, uiop, len, ctx);
    } else if (nfsm_uiotombuf(uiop, &bc.mb, static_cast<int>(len), &bc.bpos) != 0) {
        m_freem(mreq);
        return nullptr;
    }
    return mreq;
}

// The version 3 reply of a WRITE piece of *lenp bytes: the count written,
// the stability and the verifier.  A short count shrinks the piece and
// gives the rest back to the uio.
int write_reply3(struct vnode* vp, struct nfsm_parse* pc, struct uio* uiop, uint32_t* lenp, struct write_state* ws) {
    uint32_t* tl = nullptr;
    int error = nfsm_dissect(pc, 2 * NFSX_UNSIGNED + NFSX_V3WRITEVERF, &tl);
    if (error != 0) return error;
    const uint32_t rlen = fxdr_unsigned(tl[0]);
    // Nothing written cannot make progress; more than was sent is a server
    // fault that must not move the uio past what was sent.
    if (rlen == 0 || rlen > *lenp) return EIO;
    if (rlen < *lenp) {
        uio_backup(uiop, *lenp - rlen);
        *lenp = rlen;
    }
    const int level = static_cast<int>(fxdr_unsigned(tl[1]));
    if (ws->committed == NFSV3WRITE_FILESYNC) ws->committed = level;
    else if (ws->committed == NFSV3WRITE_DATASYNC && level == NFSV3WRITE_UNSTABLE) ws->committed = level;
    if (note_writeverf(VFSTONFS(vp->v_mount), tl + 2)) ws->stale = true;
    return 0;
}

// One WRITE piece of *lenp bytes at the uio's offset; the uio has moved
// past what the server took when it returns 0.
int write_piece(struct vnode** vpp, struct uio* uiop, uint32_t* lenp, int iomode, bool pageprotected,
                struct nfs_writerpc_ctx* ctx, struct write_state* ws) {
    struct vnode* vp = *vpp;
    struct mbuf* mreq = write_request(vp, uiop, *lenp, iomode, pageprotected, ctx);
    if (mreq == nullptr) return EFAULT;
    struct nfs_node* np = VTONFS(vp);
    struct nfsm_call c;
    int error = nfsm_request(np, mreq, NFSPROC_WRITE, curlwp, np->n_wcred, &c);
    if (c.mrep == nullptr) return error;
    int perr = 0;
    if (nfs_isv3(vp)) {
        int wccflag = NFSV3_WCCCHK;
        perr = nfsm_wcc_data(vpp, &c.pc, &wccflag, NAC_NOTRUNC, error == 0);
        if (perr == 0 && error == 0) perr = write_reply3(*vpp, &c.pc, uiop, lenp, ws);
        // The server's attributes after our own change: no one else's.
        if (wccflag) {
            struct nfs_node* nnp = VTONFS(*vpp);
            nnp->n_mtime.tv_sec = nnp->n_vattr->va_mtime.tv_sec;
            nnp->n_mtime.tv_nsec = nnp->n_vattr->va_mtime.tv_nsec;
        }
    } else if (error == 0) {
        perr = nfsm_loadattrcache(vpp, &c.pc.md, &c.pc.dpos, nullptr, NAC_NOTRUNC);
    }
    m_freem(c.mrep);
    return perr != 0 ? perr : error;
}

}  // namespace

int nfs_readrpc(struct vnode* vp, struct uio* uiop) {
    struct nfs_mount_state* nmp = VFSTONFS(vp->v_mount);
    if (beyond_maxfile(nmp, uiop->uio_offset, uiop->uio_resid)) return EFBIG;
    const bool v3 = nfs_isv3(vp);
    iostat_busy(nmp->nm_stats);
    long byte_count = 0;
    int error = 0;
    while (uiop->uio_resid > 0) {
        const uint32_t len = piece(uiop->uio_resid, nmp->nm_rsize);
        uint32_t got = 0;
        bool eof = false;
        error = read_piece(&vp, uiop, len, &got, &eof);
        if (error != 0) break;
        byte_count += got;
        if (v3 ? (eof || got == 0) : got < len) break;
    }
    iostat_unbusy(nmp->nm_stats, byte_count, 1);
    return error;
}

int nfs_writerpc(struct vnode* vp, struct uio* uiop, int* iomode, bool pageprotected, bool* stalewriteverf) {
    struct nfs_mount_state* nmp = VFSTONFS(vp->v_mount);
    if (vp->v_mount->mnt_flag & MNT_RDONLY) panic("writerpc readonly vp %p", vp);
    *stalewriteverf = false;
    if (beyond_maxfile(nmp, uiop->uio_offset, uiop->uio_resid)) return EFBIG;
    struct nfs_writerpc_ctx ctx;
    mutex_init(&ctx.lock, MUTEX_DRIVER, SPL_VM);
    cv_init(&ctx.cv, "nfsmblk");
    mutex_enter(&ctx.lock);
    ctx.refcnt = 1;  // the writer's own hold
    mutex_exit(&ctx.lock);
    struct write_state ws = {NFSV3WRITE_FILESYNC, false};
    iostat_busy(nmp->nm_stats);
    long byte_count = 0;
    int error = 0;
    size_t tsiz = 0;
    for (bool restart = true; restart;) {
        restart = false;
        const size_t passsize = uiop->uio_resid;
        tsiz = passsize;
        byte_count = 0;
        while (tsiz > 0) {
            uint32_t len = piece(tsiz, nmp->nm_wsize);
            ws.stale = false;
            error = write_piece(&vp, uiop, &len, *iomode, pageprotected, &ctx, &ws);
            if (error != 0) break;
            tsiz -= len;
            byte_count += len;
            if (ws.stale) {
                *stalewriteverf = true;
                // Unstable data sent earlier in this pass went to a server
                // that may have lost it: the whole pass again.
                if (ws.committed == NFSV3WRITE_UNSTABLE && len != passsize) {
                    uio_backup(uiop, passsize - tsiz);
                    restart = true;
                    break;
                }
            }
        }
    }
    iostat_unbusy(nmp->nm_stats, byte_count, 0);
    if (pageprotected) {
        mutex_enter(&ctx.lock);
        ctx.refcnt--;
        while (ctx.refcnt > 0) cv_wait(&ctx.cv, &ctx.lock);
        mutex_exit(&ctx.lock);
    }
    cv_destroy(&ctx.cv);
    mutex_destroy(&ctx.lock);
    *iomode = ws.committed;
    // The uio gives back what the server did not take, and no more.
    if (error != 0 && uiop->uio_resid < tsiz) uio_backup(uiop, tsiz - uiop->uio_resid);
    return error;
}

void nfs_writerpc_extfree(struct mbuf* m, void*, size_t, void* arg) {
    auto* ctx = static_cast<struct nfs_writerpc_ctx*>(arg);
    m->m_type = MT_FREE;
    pool_cache_put(mb_cache, m);
    mutex_enter(&ctx->lock);
    if (--ctx->refcnt == 0) cv_signal(&ctx->cv);
    mutex_exit(&ctx->lock);
}

int nfs_commit(struct vnode* vp, uint64_t offset, uint32_t cnt, struct lwp* l) {
    struct nfs_mount_state* nmp = VFSTONFS(vp->v_mount);
    mutex_enter(&nmp->nm_lock);
    const bool known = (nmp->nm_iflag & NFSMNT_HASWRITEVERF) != 0;
    mutex_exit(&nmp->nm_lock);
    if (!known) return 0;  // no unstable write was ever answered
    struct nfs_node* np = VTONFS(vp);
    struct nfsm_build bc;
    struct mbuf* mreq = nfsm_reqhead(np, NFSPROC_COMMIT, NFSX_FH(1) + 3 * NFSX_UNSIGNED, &bc);
    nfsm_fhtom(&bc, vp, 1);
    uint32_t* tl = nfsm_build(&bc, 3 * NFSX_UNSIGNED);
    txdr_hyper(offset, tl);
    tl[2] = txdr_unsigned(cnt);
    struct nfsm_call c;
    int error = nfsm_request(np, mreq, NFSPROC_COMMIT, l, np->n_wcred, &c);
    if (c.mrep == nullptr) return error;
    int wccflag = NFSV3_WCCRATTR;
    int perr = nfsm_wcc_data(&vp, &c.pc, &wccflag, NAC_NOTRUNC, false);
    if (perr == 0 && error == 0) perr = nfsm_dissect(&c.pc, NFSX_V3WRITEVERF, &tl);
    if (perr == 0 && error == 0) {
        mutex_enter(&nmp->nm_lock);
        if ((nmp->nm_iflag & NFSMNT_STALEWRITEVERF) || memcmp(nmp->nm_writeverf, tl, NFSX_V3WRITEVERF) != 0) {
            memcpy(nmp->nm_writeverf, tl, NFSX_V3WRITEVERF);
            nmp->nm_iflag |= NFSMNT_STALEWRITEVERF;
            error = NFSERR_STALEWRITEVERF;
        }
        mutex_exit(&nmp->nm_lock);
    }
    m_freem(c.mrep);
    return perr != 0 ? perr : error;
}

int nfs_readlinkrpc(struct vnode* vp, struct uio* uiop, kauth_cred_t cred) {
    struct nfs_node* np = VTONFS(vp);
    const bool v3 = nfs_isv3(vp);
    struct nfsm_build bc;
    struct mbuf* mreq = nfsm_reqhead(np, NFSPROC_READLINK, NFSX_FH(v3), &bc);
    nfsm_fhtom(&bc, vp, v3);
    struct nfsm_call c;
    int error = nfsm_request(np, mreq, NFSPROC_READLINK, curlwp, cred, &c);
    if (c.mrep == nullptr) return error;
    int perr = 0;
    if (v3) {
        int attrflag = 0;
        perr = nfsm_postop_attr(&vp, &c.pc, &attrflag, 0);
    }
    uint32_t* tl = nullptr;
    if (perr == 0 && error == 0) perr = nfsm_dissect(&c.pc, NFSX_UNSIGNED, &tl);
    if (perr == 0 && error == 0) {
        const uint32_t len = fxdr_unsigned(*tl);
        if (len > NFS_MAXPATHLEN) perr = v3 ? ENAMETOOLONG : EBADRPC;
        else if (len > 0) perr = nfsm_mbuftouio(&c.pc.md, uiop, static_cast<int>(len), &c.pc.dpos);
    }
    m_freem(c.mrep);
    return perr != 0 ? perr : error;
}
