// One buffer's transfer by RPC, in the calling thread: reads of file
// pages, link text and directory blocks; writes of file pages, unstable
// on version 3 when asynchronous, with the commits that make them stable
// and the rewrite that a changed server verifier calls for.

#include <machine/param.h>

#include "nfs/nfs.h"
#include "nfs/nfs_bio.h"
#include "nfs/nfs_vnops.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsnode.h"
#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/rwlock.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_pmap_ops.h"
#include "vfs/miscfs/genfs/genfs.h"

namespace {

constexpr int kStackPages = 8;
constexpr int kDevBshift = 9;

struct nfs_mount_state* nmp_of(struct vnode* vp) { return VFSTONFS(vp->v_mount); }

// The buffer's whole data at its byte offset.
struct buf_uio {
    struct iovec iov;
    struct uio uio;

    buf_uio(struct buf* bp, enum uio_rw rw) { reset(bp, rw); }
    void reset(struct buf* bp, enum uio_rw rw) {
        iov.iov_base = bp->b_data;
        iov.iov_len = static_cast<size_t>(bp->b_bcount);
        uio = {};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_offset = static_cast<off_t>(bp->b_blkno) << kDevBshift;
        uio.uio_resid = iov.iov_len;
        uio.uio_rw = rw;
        uio_setup_sysspace(&uio);
    }
};

void save_write_error(struct buf* bp, struct nfs_node* np, int error) {
    bp->b_error = error;
    np->n_error = error;
    np->n_flag |= NN_WRITE_ERROR;
}

int doio_phys(struct buf* bp, struct uio* uiop) {
    struct vnode* vp = bp->b_vp;
    int error;
    if (bp->b_flags & B_READ) {
        nfsstats.read_physios++;
        error = nfs_readrpc(vp, uiop);
    } else {
        struct nfs_mount_state* nmp = nmp_of(vp);
        int iomode = NFSV3WRITE_DATASYNC;
        bool stale = false;
        nfsstats.write_physios++;
        rw_enter(&nmp->nm_writeverflock, RW_READER);
        error = nfs_writerpc(vp, uiop, &iomode, false, &stale);
        rw_exit(&nmp->nm_writeverflock);
        if (stale) nfs_clearcommit(vp->v_mount);
    }
    if (error != 0) bp->b_error = error;
    return error;
}

// A directory block from the buffer's cookie.  Read-ahead runs in an I/O
// thread, whose own credential is the kernel's: it presents the node's
// read credential instead, as later reads of file data do.
int doio_readdir(struct buf* bp, buf_uio* bu) {
    struct vnode* vp = bp->b_vp;
    struct nfs_mount_state* nmp = nmp_of(vp);
    kauth_cred_t cred = (bp->b_flags & B_ASYNC) ? VTONFS(vp)->n_rcred : curlwp->l_cred;
    nfsstats.readdir_bios++;
    bu->uio.uio_offset = static_cast<off_t>(bp->b_dcookie);
    int error;
    if (nmp->nm_flag & NFSMNT_RDIRPLUS) {
        error = nfs_readdirplusrpc(vp, &bu->uio, cred);
        if (error != ENOTSUP) goto done;
        // The server has no READDIRPLUS: READDIR from now on.
        mutex_enter(&nmp->nm_lock);
        nmp->nm_flag &= ~NFSMNT_RDIRPLUS;
        mutex_exit(&nmp->nm_lock);
        bu->reset(bp, UIO_READ);
        bu->uio.uio_offset = static_cast<off_t>(bp->b_dcookie);
    }
    error = nfs_readdirrpc(vp, &bu->uio, cred);
done:
    if (error == 0) bp->b_dcookie = static_cast<uint64_t>(bu->uio.uio_offset);
    return error;
}

int doio_read(struct buf* bp, buf_uio* bu) {
    struct vnode* vp = bp->b_vp;
    struct uio* uiop = &bu->uio;
    int error = 0;
    switch (vp->v_type) {
    case VREG:
        nfsstats.read_bios++;
        error = nfs_readrpc(vp, uiop);
        if (error == 0 && uiop->uio_resid > 0) {
            // A hole, or a file truncated on the server: the rest reads as zeros.
            const size_t done = static_cast<size_t>(bp->b_bcount) - uiop->uio_resid;
            memset(static_cast<char*>(bp->b_data) + done, 0, uiop->uio_resid);
            uiop->uio_resid = 0;
        }
        break;
    case VLNK:
        nfsstats.readlink_bios++;
        error = nfs_readlinkrpc(vp, uiop, VTONFS(vp)->n_rcred);
        break;
    case VDIR:
        error = doio_readdir(bp, bu);
        break;
    default:
        kern::printf("nfs_doio:  type %x unexpected\n", static_cast<unsigned>(vp->v_type));
        error = EINVAL;
        break;
    }
    if (error != 0) bp->b_error = error;
    return error;
}

// ---- Writes of file pages.

// A commit's count: 0 asks for everything from the offset on, which is
// what a range too long for the count's 32 bits needs.
uint32_t commit_count(uint64_t len) { return len > UINT32_MAX ? 0 : static_cast<uint32_t>(len); }

struct page_run {
    struct vnode* vp;
    struct vm_page** pgs;
    int npages;
    uint64_t off;
    uint64_t cnt;
    bool foreign;  // a page is not the file's at its place: never marked
    bool freeing;  // a page is being released or paged out

    void mark(uint16_t set, uint16_t clear) NO_THREAD_SAFETY_ANALYSIS {
        if (foreign) return;
        mutex_enter(vp->v_interlock);
        for (int i = 0; i < npages; i++) pgs[i]->flags = static_cast<uint16_t>((pgs[i]->flags | set) & ~clear);
        mutex_exit(vp->v_interlock);
    }
    // Dirty again, so that a later flush brings them back for a commit.
    void redirty() NO_THREAD_SAFETY_ANALYSIS {
        if (foreign) return;
        mutex_enter(vp->v_interlock);
        for (int i = 0; i < npages; i++) pgs[i]->flags &= ~PG_CLEAN;
        genfs_markdirty(vp);
        mutex_exit(vp->v_interlock);
    }
};

// Looks at the pages behind the buffer; whether every one waits only for
// a commit.  May lower *iomode to file-sync.
// *lead and *trail: how many pages at each end already wait only for a
// commit.
bool scan_pages(page_run* run, vaddr_t kva, int* iomode, int* lead, int* trail) NO_THREAD_SAFETY_ANALYSIS {
    struct vnode* vp = run->vp;
    bool needcommit = true;
    run->foreign = false;
    run->freeing = false;
    *lead = *trail = 0;
    mutex_enter(vp->v_interlock);
    for (int i = 0; i < run->npages; i++) {
        struct vm_page* pg = uvm_pageratop(kva + (static_cast<vaddr_t>(i) << PAGE_SHIFT));
        run->pgs[i] = pg;
        if (pg->uobject != &vp->v_uobj || pg->offset != run->off + (static_cast<uint64_t>(i) << PAGE_SHIFT)) {
            run->foreign = true;
            *iomode = NFSV3WRITE_FILESYNC;
            needcommit = false;
            continue;
        }
        if (pg->flags & (PG_RELEASED | PG_PAGEOUT)) {
            *iomode = NFSV3WRITE_FILESYNC;
            run->freeing = true;
        }
        if ((pg->flags & PG_NEEDCOMMIT) == 0) needcommit = false;
    }
    if (!run->foreign) {
        while (*lead < run->npages && (run->pgs[*lead]->flags & PG_NEEDCOMMIT)) ++*lead;
        while (*trail < run->npages - *lead && (run->pgs[run->npages - 1 - *trail]->flags & PG_NEEDCOMMIT)) ++*trail;
    }
    if (!needcommit && *iomode == NFSV3WRITE_UNSTABLE) {
        // Unchangeable until the server has them for good.
        for (int i = 0; i < run->npages; i++) {
            run->pgs[i]->flags |= PG_NEEDCOMMIT | PG_RDONLY;
            uvm_pmap_ops.page_protect(run->pgs[i], VM_PROT_READ);
        }
    }
    mutex_exit(vp->v_interlock);
    return needcommit;
}

// Pages that only wait for a commit, pushed out again by an asynchronous
// write-out (the syncer, a write-size push whose scan meets them once
// more, a neighbour's cluster), stay dirty for the next synchronous flush,
// which commits the whole range at once: a commit per push would cost a
// call per block.  Pages on their way out (the page daemon's, or released)
// are committed, so that they can go.
bool defer_commit(const struct buf* bp, const page_run& run) {
    return (bp->b_flags & B_ASYNC) != 0 && !run.freeing;
}

// Every page already written unstably: a commit is all they need.
int commit_run(struct buf* bp, page_run* run, struct uio* uiop) {
    struct vnode* vp = run->vp;
    struct nfs_node* np = VTONFS(vp);
    int error = 0;
    mutex_enter(&np->n_commitlock);
    if (nfs_in_committed_range(vp, run->off, run->cnt)) {
        // Nothing to send.
    } else if (nfs_in_tobecommitted_range(vp, run->off, run->cnt)) {
        const uint64_t lo = np->n_pushlo;
        error = nfs_commit(vp, lo, commit_count(np->n_pushhi - lo), curlwp);
        if (error == 0) nfs_merge_commit_ranges(vp);
    } else {
        error = nfs_commit(vp, run->off, commit_count(run->cnt), curlwp);
        if (error == 0) nfs_add_committed_range(vp, run->off, run->cnt);
    }
    mutex_exit(&np->n_commitlock);
    if (error == 0) {
        uiop->uio_resid = 0;
        run->mark(0, PG_NEEDCOMMIT | PG_RDONLY);
    } else if (error != NFSERR_STALEWRITEVERF) {
        save_write_error(bp, np, error);
    }
    return error;
}

// The pages written unstably go on the to-be-committed range; past the
// commit threshold its first half is committed at once.
void after_unstable(page_run* run, bool* stale) {
    struct vnode* vp = run->vp;
    struct nfs_node* np = VTONFS(vp);
    bool redirty = true;
    mutex_enter(&np->n_commitlock);
    nfs_add_tobecommitted_range(vp, run->off, run->cnt);
    if (np->n_pushhi - np->n_pushlo > static_cast<uint64_t>(nfs_commitsize)) {
        const uint64_t lo = np->n_pushlo;
        const uint64_t half = static_cast<uint64_t>(nfs_commitsize) / 2;
        const int error = nfs_commit(vp, lo, commit_count(half), curlwp);
        if (error == 0) {
            nfs_add_committed_range(vp, lo, half);
            nfs_del_tobecommitted_range(vp, lo, half);
            // Pages the half did not cover still wait for a commit: left
            // clean they would never come back for one.
            redirty = !nfs_in_committed_range(vp, run->off, run->cnt);
        } else if (error == NFSERR_STALEWRITEVERF) {
            *stale = true;
        }
    }
    mutex_exit(&np->n_commitlock);
    if (redirty) run->redirty();
}

int write_run(struct buf* bp, page_run* run, struct uio* uiop, int iomode, bool* stale) {
    struct vnode* vp = run->vp;
    struct nfs_node* np = VTONFS(vp);
    nfsstats.write_bios++;
    // Pages marked read-only above stay as they are while the data is
    // on its way: the call may send them without a copy.
    const bool protect = iomode == NFSV3WRITE_UNSTABLE && !run->foreign;
    const int error = nfs_writerpc(vp, uiop, &iomode, protect, stale);
    if (error != 0) {
        save_write_error(bp, np, error);
        return error;
    }
    if (iomode == NFSV3WRITE_UNSTABLE) {
        after_unstable(run, stale);
    } else {
        mutex_enter(&np->n_commitlock);
        nfs_del_committed_range(vp, run->off, run->cnt);
        mutex_exit(&np->n_commitlock);
        run->mark(0, PG_NEEDCOMMIT | PG_RDONLY);
    }
    return 0;
}

// An asynchronous write-out whose cluster took in, at either end, pages
// already written unstably (a neighbour's, put back dirty for their
// commit): only the pages between go to the server; those at the ends
// stay dirty for the flush that commits them.
int write_middle(struct buf* bp, const page_run& run, buf_uio* bu, int iomode, bool* stale, int lead, int trail) {
    page_run mid = run;
    mid.pgs += lead;
    mid.npages -= lead + trail;
    const uint64_t skip = static_cast<uint64_t>(lead) << PAGE_SHIFT;
    const uint64_t end = trail > 0 ? static_cast<uint64_t>(run.npages - trail) << PAGE_SHIFT : run.cnt;
    mid.off = run.off + skip;
    mid.cnt = end - skip;
    bu->iov.iov_base = static_cast<char*>(bu->iov.iov_base) + skip;
    bu->iov.iov_len = static_cast<size_t>(mid.cnt);
    bu->uio.uio_offset += static_cast<off_t>(skip);
    bu->uio.uio_resid = static_cast<size_t>(mid.cnt);
    const int error = write_run(bp, &mid, &bu->uio, iomode, stale);
    page_run head = run, tail = run;
    head.npages = lead;
    tail.pgs += run.npages - trail;
    tail.npages = trail;
    head.redirty();
    tail.redirty();
    return error;
}

int doio_write(struct buf* bp, buf_uio* bu) {
    struct vnode* vp = bp->b_vp;
    struct nfs_mount_state* nmp = nmp_of(vp);
    const int npages = (bp->b_bcount + PAGE_MASK) >> PAGE_SHIFT;
    struct vm_page* onstack[kStackPages];
    struct vm_page** pgs = onstack;
    const size_t pgsbytes = static_cast<size_t>(npages) * sizeof(struct vm_page*);
    if (npages > kStackPages) {
        pgs = static_cast<struct vm_page**>(kmem_alloc(pgsbytes, KM_NONBLOCK));
        if (pgs == nullptr) {
            bp->b_error = ENOMEM;
            return ENOMEM;
        }
    }
    page_run run{vp, pgs, npages, static_cast<uint64_t>(bu->uio.uio_offset), static_cast<uint64_t>(bp->b_bcount),
                 false, false};
    int iomode = ((bp->b_flags & B_ASYNC) && (nmp->nm_flag & NFSMNT_NFSV3)) ? NFSV3WRITE_UNSTABLE
                                                                               : NFSV3WRITE_FILESYNC;
    int error;
    for (;;) {
        bu->reset(bp, UIO_WRITE);
        bool stale = false;
        rw_enter(&nmp->nm_writeverflock, RW_READER);
        int lead = 0, trail = 0;
        const bool needcommit = scan_pages(&run, reinterpret_cast<vaddr_t>(bp->b_data), &iomode, &lead, &trail);
        if (needcommit && defer_commit(bp, run)) {
            rw_exit(&nmp->nm_writeverflock);
            bu->uio.uio_resid = 0;
            run.redirty();
            error = 0;
            break;
        }
        if (needcommit) {
            error = commit_run(bp, &run, &bu->uio);
            rw_exit(&nmp->nm_writeverflock);
            if (error != NFSERR_STALEWRITEVERF) break;
            // The server lost what it had not committed: write it again.
            nfs_clearcommit(vp->v_mount);
            continue;
        }
        if (defer_commit(bp, run) && lead + trail > 0) error = write_middle(bp, run, bu, iomode, &stale, lead, trail);
        else error = write_run(bp, &run, &bu->uio, iomode, &stale);
        rw_exit(&nmp->nm_writeverflock);
        if (stale) nfs_clearcommit(vp->v_mount);
        break;
    }
    if (pgs != onstack) kmem_free(pgs, pgsbytes);
    return error;
}

}  // namespace

extern "C" {

int nfs_doio(struct buf* bp) {
    buf_uio bu(bp, (bp->b_flags & B_READ) ? UIO_READ : UIO_WRITE);
    int error;
    if (bp->b_flags & B_PHYS) error = doio_phys(bp, &bu.uio);
    else if (bp->b_flags & B_READ) error = doio_read(bp, &bu);
    else error = doio_write(bp, &bu);
    bp->b_resid = static_cast<int>(bu.uio.uio_resid);
    biodone(bp);
    return error;
}

}  // extern "C"
