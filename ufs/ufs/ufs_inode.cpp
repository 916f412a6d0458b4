// The end of an inode's life shared by the UFS family: freeing an unlinked
// file at its last release, the final write at recycling, truncation cut
// into journal-sized steps, and block allocation under busy pages.

#include <machine/param.h>

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/fstrans.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/ufs_dinfmt.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_prot.h"
#include "vfs/miscfs/genfs/genfs_node.h"

namespace {

constexpr int kMaxPagesPerBlock = MAXBSIZE / PAGE_SIZE;

// A journal transaction on a journaled mount; nothing to open otherwise.
int trans_begin(struct mount* mp, const char* tag) {
    if (mp->mnt_wapbl == nullptr) return 0;
    return wapbl_begin(mp->mnt_wapbl, tag, __LINE__);
}
void trans_end(struct mount* mp) {
    if (mp->mnt_wapbl != nullptr) wapbl_end(mp->mnt_wapbl);
}

// An unlinked file whose blocks could not all be freed keeps its inode:
// a free inode still naming blocks would leak them, or pass them to the
// next file made on it.  The next check frees it; the journal lets it go,
// or it would hold off every unmount.
void keep_unfreed(struct inode* ip, int error) {
    struct fs* fs = ip->i_fs;
    kern::printf("%s: inode %llu: unlinked file not freed (error %d), please check the file system\n", fs->fs_fsmnt,
                 static_cast<unsigned long long>(ip->i_number), error);
    ffs_mark_for_check(fs);
    struct mount* mp = ITOV(ip)->v_mount;
    if (mp->mnt_wapbl != nullptr) wapbl_unregister_inode(mp->mnt_wapbl, ip->i_number, ip->i_mode);
}

}  // namespace

int ufs_inactive(void* v) {
    auto* ap = static_cast<struct vop_inactive_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct inode* ip = VTOI(vp);
    struct mount* mp = vp->v_mount;
    int error = 0;
    bool open = false;

    (void)_fstrans_start(mp, FSTRANS_LAZY, 1);
    if (ip->i_mode == 0) goto out;

    if (ip->i_nlink <= 0 && (mp->mnt_flag & MNT_RDONLY) == 0) {
        ufs_extattr_vnode_inactive(vp, curlwp);
        if (ip->i_size != 0) error = ufs_truncate(vp, 0, nullptr);
        if (error != 0) {
            keep_unfreed(ip, error);
            goto out;
        }
        const int terr = trans_begin(mp, "ufs_inactive");
        if (terr != 0) {
            error = terr;
        } else {
            (void)chkiq(ip, -1, nullptr, 0);
            open = true;
        }
        DIP_ASSIGN(ip, db[0], 0);
        ip->i_savedmode = ip->i_mode;
        ip->i_mode = 0;
        DIP_ASSIGN(ip, mode, 0);
        ip->i_flag |= IN_CHANGE | IN_UPDATE;
    }

    if (ip->i_flag & (IN_CHANGE | IN_UPDATE | IN_MODIFIED)) {
        if (!open) {
            const int terr = trans_begin(mp, "ufs_inactive");
            if (terr != 0) {
                error = terr;
                goto out;
            }
            open = true;
        }
        (void)UFS_UPDATE(vp, nullptr, nullptr, 0);
    }
    if (open) trans_end(mp);

out:
    *ap->a_recycle = ip->i_mode == 0;
    (void)VOP_UNLOCK(vp);
    fstrans_done(mp);
    return error;
}

int ufs_reclaim(struct vnode* vp) {
    struct inode* ip = VTOI(vp);
    struct mount* mp = vp->v_mount;
    if (prtactive && vp->v_usecount > 1) vprint("ufs_reclaim: pushing active", vp);
    if (trans_begin(mp, "ufs_reclaim") == 0) {
        (void)UFS_UPDATE(vp, nullptr, nullptr, UPDATE_CLOSE);
        trans_end(mp);
    }
    // Written already unless the transaction could not be had.
    (void)UFS_UPDATE(vp, nullptr, nullptr, UPDATE_CLOSE);

    vcache_remove(mp, &ip->i_number, sizeof(ip->i_number));
    if (ip->i_devvp != nullptr) {
        vrele(ip->i_devvp);
        ip->i_devvp = nullptr;
    }
    ufsquota_free(ip);
    return 0;
}

int ufs_truncate(struct vnode* vp, uint64_t newsize, kauth_cred_t cred) {
    struct inode* ip = VTOI(vp);
    struct mount* mp = vp->v_mount;
    const bool journal = mp->mnt_wapbl != nullptr;
    int error = 0;

    if (journal) {
        error = trans_begin(mp, "ufs_truncate");
        if (error != 0) return error;
        // Each step frees at most one indirect block's range from the end,
        // so no transaction grows with the size of the file.
        const uint64_t bsize = mp->mnt_stat.f_iosize;
        const uint64_t base = UFS_NDADDR * bsize;
        const uint64_t incr = ip->i_mstate->ms_nindir * bsize;
        while (ip->i_size > base + incr && (newsize == 0 || ip->i_size > newsize + incr)) {
            const uint64_t nsize = base + ((ip->i_size - base - 1) & ~(incr - 1));
            error = UFS_TRUNCATE(vp, static_cast<off_t>(nsize), 0, cred);
            if (error != 0) break;
            trans_end(mp);
            error = trans_begin(mp, "ufs_wapbl_truncate");
            if (error != 0) return error;
        }
    }
    if (error == 0) error = UFS_TRUNCATE(vp, static_cast<off_t>(newsize), 0, cred);
    if (journal) trans_end(mp);
    return error;
}

// VOP_GETPAGES (without PGO_LOCKED) lets go the interlock: a release on a
// run-time flag, which the analysis cannot follow.
int ufs_balloc_range(struct vnode* vp, off_t off, off_t len, kauth_cred_t cred, int flags) NO_THREAD_SAFETY_ANALYSIS {
    struct inode* ip = VTOI(vp);
    const int bshift = vp->v_mount->mnt_fs_bshift;
    const int64_t bsize = static_cast<int64_t>(1) << bshift;
    const int ppb = bsize / PAGE_SIZE > 1 ? static_cast<int>(bsize / PAGE_SIZE) : 1;

    if (len <= 0) return 0;
    int64_t neweof = static_cast<int64_t>(ip->i_size);
    if (off + len > neweof) neweof = off + len;
    off_t neweob;
    GOP_SIZE(vp, neweof, &neweob, 0);

    const int64_t pagestart = ufs_trunc_page(off) & ~(bsize - 1);
    // Clamped in 64 bits: a damaged size may put the end of file any
    // number of pages away.
    const int64_t topages = (ufs_round_page(neweob) - pagestart) >> PAGE_SHIFT;
    int npages = topages > ppb ? ppb : static_cast<int>(topages);
    if (npages > kMaxPagesPerBlock) panic("ufs_balloc_range: %d pages per block", npages);
    const size_t pgsize = static_cast<size_t>(npages) * sizeof(struct vm_page*);
    auto** pgs = static_cast<struct vm_page**>(kmem_zalloc(pgsize, KM_SLEEPOK));

    const int64_t delta = off & (bsize - 1);
    off -= delta;
    len += delta;

    genfs_node_wrlock(vp);
    mutex_enter(vp->v_interlock);
    // What the pages were before the call, so that a failed allocation can
    // leave them so: getting a hole's page for writing marks it dirty.
    bool existed[kMaxPagesPerBlock];
    bool wasclean[kMaxPagesPerBlock];
    for (int i = 0; i < npages; i++) {
        struct vm_page* pg = uvm_pagelookup(&vp->v_uobj, static_cast<voff_t>(pagestart + i * PAGE_SIZE));
        existed[i] = pg != nullptr;
        wasclean[i] = pg != nullptr && (pg->flags & PG_CLEAN) != 0;
    }
    int count = npages;
    int error = VOP_GETPAGES(vp, static_cast<uint64_t>(pagestart), pgs, &count, 0, VM_PROT_WRITE, 0,
                             PGO_SYNCIO | PGO_PASTEOF | PGO_NOBLOCKALLOC | PGO_NOTIMESTAMP | PGO_GLOCKHELD);
    if (error != 0) {
        genfs_node_unlock(vp);
        kmem_free(pgs, pgsize);
        return error;
    }

    error = GOP_ALLOC(vp, off, len, flags, cred);
    genfs_node_unlock(vp);

    // Until the allocation stands, the pages keep the state they had: a
    // page made for this call must not become a dirty, writable page over
    // a block the file does not have.
    off_t eob;
    GOP_SIZE(vp, off + len, &eob, 0);
    mutex_enter(vp->v_interlock);
    mutex_enter(&uvm_pageqlock);
    for (int i = 0; i < npages; i++) {
        struct vm_page* pg = pgs[i];
        if (pg == nullptr || pg == PGO_DONTCARE) continue;
        if (error == 0) {
            pg->flags &= ~PG_CLEAN;
            if (static_cast<off_t>(pg->offset) >= off && static_cast<off_t>(pg->offset) + PAGE_SIZE <= eob)
                pg->flags &= ~PG_RDONLY;
        } else if (!existed[i]) {
            // Made for this call over space the file could not get: a
            // write must fault and allocate again.
            pg->flags |= PG_CLEAN | PG_RDONLY;
        } else if (wasclean[i]) {
            pg->flags |= PG_CLEAN;
        }
        uvm_pageactivate(pg);
    }
    mutex_exit(&uvm_pageqlock);
    uvm_page_unbusy(pgs, npages);
    mutex_exit(vp->v_interlock);
    kmem_free(pgs, pgsize);
    return error;
}
