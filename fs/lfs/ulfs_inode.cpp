// The end of an in-core inode's life (inactive and reclaim bodies that the
// file system's own operations wrap), block allocation under busy pages,
// the page cache's callbacks, vnode set-up for a loaded inode, and the
// inode layer's share of the file-system operations.

#include <machine/param.h>

#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/ulfs_extern.h"
#include "fs/lfs/ulfs_quota1.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/fstrans.h"
#include "sys/kmem.h"
#include "sys/mount.h"
#include "sys/pool.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/ufs/quota.h"
#include "ufs/ufs/ufs_mode.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_prot.h"
#include "vfs/miscfs/genfs/genfs_node.h"
#include "vfs/miscfs/specfs/specdev.h"

// Carries an inode from loading to release and gives the page cache its block allocator. An
// unlinked file loses its contents and mode in ulfs_inactive, and the zero mode is what asks for
// recycling; ulfs_reclaim then writes the inode out and takes it off the hash. Allocation under
// pages runs from ulfs_balloc_range through ulfs_gop_alloc to lfs_balloc, with lfs_gop_size
// deciding where the last block ends. The entry pool and the inode hash are shared by all users,
// so ulfs_init and ulfs_done must be called in pairs.
struct pool_cache* ulfs_direct_cache;
int ulfs_initcount;
int ulfs_dirrablks = 0;

// Filled by position, so the order must follow the members of struct genfsops.
const struct genfsops lfs_genfsops = {
    lfs_gop_size,
    ulfs_gop_alloc,
    lfs_gop_write,
    ulfs_gop_markupdate,
};

namespace {

constexpr int64_t kPage = PAGE_SIZE;


inline int64_t block_size_of(const struct vnode* vp) { return int64_t(1) << vp->v_mount->mnt_fs_bshift; }
// The masks need a power-of-two page size. With 4096-byte pages, offset 5000 truncates to 4096 and
// rounds up to 8192.
inline int64_t trunc_pg(int64_t off) { return off & ~(kPage - 1); }
inline int64_t round_pg(int64_t off) { return (off + kPage - 1) & ~(kPage - 1); }

// The size lives in core and in the disk inode image; both change together here so that they never
// disagree.
void set_size(struct lfs_inode* ip, uint64_t size) {
    ip->i_size = size;
    ip->i_din->di_size = size;
}

// Frees the file's contents and marks the inode free in core; the inode
// number goes back to the free list at reclaim.
int release_unlinked(struct vnode* vp) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    int error = 0;
    if (ip->i_size != 0) error = lfs_truncate(vp, 0, 0, nullptr);
    // Truncation is skipped at size 0, and a device node keeps its device number in this slot (see
    // ulfs_vinit), so it is cleared by hand.
    ip->i_din->di_db[0] = 0;
    ip->i_omode = ip->i_mode;
    // Done even when truncation failed: mode 0 makes ulfs_inactive ask for recycling and
    // ulfs_fhtovp answer ESTALE. The old mode survives in i_omode.
    ip->i_mode = 0;
    ip->i_din->di_mode = 0;
    ip->i_state |= IN_CHANGE | IN_UPDATE;
    return error;
}

// Page flags after a block allocation for [off, eob): only pages wholly
// inside the new space become writable.
void settle_pages(struct vm_page** pgs, int npages, int64_t pagestart, off_t off, off_t eob, bool allocated) {
    for (int i = 0; i < npages; i++) {
        struct vm_page* pg = pgs[i];
        if (pg == nullptr || pg == PGO_DONTCARE) continue;
        if (allocated) {
            const int64_t start = pagestart + i * kPage;
            // With 4096-byte pages, off 0 and eob 6144, page 0 becomes writable, but page 1 ends
            // at 8192 and stays read-only. Both lose PG_CLEAN.
            if (off <= start && start + kPage <= eob) pg->flags &= ~PG_RDONLY;
            pg->flags &= ~PG_CLEAN;
        }
        uvm_pageactivate(pg);
    }
}

}  // namespace


// Entered with the vnode locked and left with it unlocked, on errors too. An inode whose mode is
// already 0 goes straight to recycling.
int ulfs_inactive(struct vnode* vp, bool* recycle) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    struct mount* mp = vp->v_mount;
    int error = 0;
    (void)fstrans_start(mp, FSTRANS_LAZY);
    if (ip->i_mode != 0) {
        // On a read-only mount an unlinked file keeps its contents and mode.
        if (ip->i_nlink <= 0 && (mp->mnt_flag & MNT_RDONLY) == 0) error = release_unlinked(vp);
        // Tested after release_unlinked, which sets the change flags, so a cleared mode is written
        // in the same call.
        if (ip->i_state & (IN_CHANGE | IN_UPDATE | IN_MODIFIED)) (void)lfs_update(vp, nullptr, nullptr, 0);
    }
    *recycle = ip->i_mode == 0;
    (void)VOP_UNLOCK(vp);
    fstrans_done(mp);
    return error;
}

int ulfs_reclaim(struct vnode* vp) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    if (prtactive && vp->v_usecount > 1) vprint("ulfs_reclaim: pushing active", vp);
    (void)lfs_update(vp, nullptr, nullptr, UPDATE_CLOSE);
    // Comes after the update: once the number is gone from the hash, a new load may read the inode
    // from disk.
    ulfs_ihashrem(ip);
    if (ip->i_devvp != nullptr) {
        vrele(ip->i_devvp);
        ip->i_devvp = nullptr;
    }
    return 0;
}

// VOP_GETPAGES without PGO_LOCKED lets go the interlock: a release on a
// run-time flag, which the analysis cannot follow.
int ulfs_balloc_range(struct vnode* vp, off_t off, off_t len, kauth_cred_t cred, int flags)
    NO_THREAD_SAFETY_ANALYSIS {
    const int64_t bsize = block_size_of(vp);
    const int64_t neweof = int64_t(vp->v_size) > off + len ? int64_t(vp->v_size) : off + len;
    off_t neweob = 0;
    lfs_gop_size(vp, neweof, &neweob, 0);

    // Aligned to both page and block, whichever is larger: with 4096-byte pages and 8192-byte
    // blocks, offset 13000 gives 8192, not 12288.
    const int64_t pagestart = trunc_pg(off) & ~(bsize - 1);
    const int64_t ppb = bsize / kPage > 1 ? bsize / kPage : 1;
    // In 64 bits: a damaged size may put the end any number of pages away.
    const int64_t topages = (round_pg(neweob) - pagestart) / kPage;
    // One block's worth of pages at most, fewer at the end of the file. With the sizes above and
    // 1024-byte fragments, 1000 bytes written at 9000 to an empty file end at 10240, so one page
    // is taken instead of two.
    const int npages = static_cast<int>(topages < ppb ? topages : ppb);
    if (npages <= 0) return 0;
    const size_t pgsize = static_cast<size_t>(npages) * sizeof(struct vm_page*);
    auto** pgs = static_cast<struct vm_page**>(kmem_zalloc(pgsize, KM_SLEEPOK));

    // Moves the start back to a block boundary and lengthens the range by as much, leaving its end
    // in place.
    const int64_t delta = off & (bsize - 1);
    off -= delta;
    len += delta;

    // Held over both the page lookup and the allocation; PGO_GLOCKHELD tells the lookup not to
    // take it again.
    genfs_node_wrlock(vp);
    mutex_enter(vp->v_interlock);
    int count = npages;
    int error = VOP_GETPAGES(vp, static_cast<uint64_t>(pagestart), pgs, &count, 0, VM_PROT_WRITE, 0,
                             PGO_SYNCIO | PGO_PASTEOF | PGO_NOBLOCKALLOC | PGO_NOTIMESTAMP | PGO_GLOCKHELD);
    if (error != 0) {
        genfs_node_unlock(vp);
        kmem_free(pgs, pgsize);
        return error;
    }
    error = ulfs_gop_alloc(vp, off, len, flags, cred);
    genfs_node_unlock(vp);

    // The end of this range, unlike neweob, which may cover a larger file.
    off_t eob = 0;
    lfs_gop_size(vp, off + len, &eob, 0);
    // The interlock is taken before the page queue lock. A failed allocation also passes through
    // here, since the pages must still be unbusied; their flags then stay as they were.
    mutex_enter(vp->v_interlock);
    mutex_enter(&uvm_pageqlock);
    settle_pages(pgs, npages, pagestart, off, eob, error == 0);
    mutex_exit(&uvm_pageqlock);
    uvm_page_unbusy(pgs, npages);
    mutex_exit(vp->v_interlock);
    kmem_free(pgs, pgsize);
    return error;
}

// A small file ends in fragments while it grows inside the direct blocks;
// a shrinking one, or one past them, in whole blocks.
void lfs_gop_size(struct vnode* vp, off_t size, off_t* eobp, int flags) {
    const struct lfs_inode* ip = LFS_VTOI(vp);
    const struct lfs_superblock* sb = &ip->i_lfs->sb;
    const int64_t bmask = int64_t(sb->block_size) - 1;
    const int64_t fmask = int64_t(sb->frag_size) - 1;
    const int64_t blockup = (size + bmask) & ~bmask;
    if (flags & GOP_SIZE_MEM) {
        *eobp = blockup;
        return;
    }
    const int64_t nlbn = size >> sb->block_shift;
    // With 8192-byte blocks and 1024-byte fragments, size 10000 gives 10240 if the file now holds
    // 9000 bytes, but 16384 if it holds 20000, because the block number falls from 2 to 1.
    const int64_t olbn = static_cast<int64_t>(ip->i_size >> sb->block_shift);
    *eobp = nlbn < ULFS_NDADDR && nlbn >= olbn ? (size + fmask) & ~fmask : blockup;
}

// Allocates block by block. With 8192-byte blocks, 10000 bytes at 9000 become 8192 bytes at 8192
// and 2616 at 16384, both ending at 19000 overall. On failure the earlier blocks and the raised
// size remain.
int ulfs_gop_alloc(struct vnode* vp, off_t off, off_t len, int flags, kauth_cred_t cred) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    const off_t bsize = block_size_of(vp);
    const off_t delta = off & (bsize - 1);
    off -= delta;
    len += delta;
    while (len > 0) {
        const off_t step = len < bsize ? len : bsize;
        const int error = lfs_balloc(vp, off, static_cast<int>(step), cred, flags, nullptr);
        if (error != 0) return error;
        // The allocator sizes the next block by the end of file.
        if (ip->i_size < static_cast<uint64_t>(off + step)) set_size(ip, static_cast<uint64_t>(off + step));
        off += step;
        len -= step;
    }
    return 0;
}

void ulfs_gop_markupdate(struct vnode* vp, int flags) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    uint32_t mask = 0;
    if (flags & GOP_UPDATE_ACCESSED) mask |= IN_ACCESS;
    // Only flags are set here; the inode is written by a later update.
    if (flags & GOP_UPDATE_MODIFIED) mask |= vp->v_type == VREG ? (IN_CHANGE | IN_UPDATE) : IN_MODIFY;
    ip->i_state |= mask;
}

int ulfs_vinit(struct mount* mp, int (**specops)(void*), int (**fifoops)(void*), struct vnode** vpp) {
    (void)mp;
    struct vnode* vp = *vpp;
    struct lfs_inode* ip = LFS_VTOI(vp);
    vp->v_type = ufs_mode_to_type(ip->i_mode);
    switch (vp->v_type) {
    case VCHR:
    case VBLK:
        vp->v_op = specops;
        // Going through uint32_t keeps a number with its top bit set from being sign-extended.
        spec_node_init(vp, static_cast<dev_t>(static_cast<uint32_t>(ip->i_din->di_db[0])));
        break;
    case VFIFO:
        vp->v_op = fifoops;
        break;
    default:
        break;
    }
    if (ip->i_number == ULFS_ROOTINO) vp->v_vflag |= VV_ROOT;
    // A revision that differs from any earlier life of this inode number.
    struct timeval tv;
    getmicrouptime(&tv);
    // Seconds fill the upper half. The factor spreads microseconds over the lower one without
    // overflow: 999999 * 4294 is 4293995706, just under 2^32.
    ip->i_modrev = (uint64_t(uint32_t(tv.tv_sec)) << 32) | uint32_t(uint32_t(tv.tv_usec) * 4294u);
    *vpp = vp;
    return 0;
}

// No snapshots are kept: a snapshot flag can only come from the disk, and
// the file it marks is removed like any other.
void ulfs_snapgone(struct lfs_inode* ip) { (void)ip; }

int ulfs_start(struct mount* mp, int flags) {
    (void)mp;
    (void)flags;
    return 0;
}

int ulfs_root(struct mount* mp, struct vnode** vpp) {
    struct vnode* nvp = nullptr;
    const int error = mp->mnt_op->vfs_vget(mp, ULFS_ROOTINO, &nvp);
    if (error != 0) return error;
    *vpp = nvp;
    return 0;
}

int ulfs_quotactl(struct mount* mp, struct quotactl_args* args) {
    (void)mp;
    (void)args;
    return EOPNOTSUPP;
}

int ulfs_fhtovp(struct mount* mp, struct fid* fhp, struct vnode** vpp) {
    struct lfs_file_handle fh;
    memcpy(&fh, fhp, sizeof fh);
    struct vnode* nvp = nullptr;
    const int error = mp->mnt_op->vfs_vget(mp, fh.lfid_ino, &nvp);
    if (error != 0) {
        *vpp = nullptr;
        return error;
    }
    const struct lfs_inode* ip = LFS_VTOI(nvp);
    // A handle can outlive its file: mode 0 means the inode is free, another generation that its
    // number was reused. The vnode just obtained must then be given back.
    if (ip->i_mode == 0 || ip->i_gen != fh.lfid_gen) {
        vput(nvp);
        *vpp = nullptr;
        return ESTALE;
    }
    *vpp = nvp;
    return 0;
}

void ulfs_init(void) {
    // Only the first caller builds the pool and the hash; later ones just raise the count.
    if (ulfs_initcount++ > 0) return;
    ulfs_direct_cache = pool_cache_init(sizeof(struct lfs_direct), 0, 0, 0, "ulfsdir", nullptr, SPL_NONE, nullptr,
                                        nullptr, nullptr);
    ulfs_ihashinit();
}

void ulfs_reinit(void) { ulfs_ihashreinit(); }

void ulfs_done(void) {
    if (--ulfs_initcount > 0) return;
    ulfs_ihashdone();
    pool_cache_destroy(ulfs_direct_cache);
    ulfs_direct_cache = nullptr;
}

void lfs_dqblk_to_quotavals(const struct lfs_dqblk* dq, struct quotaval* blocks, struct quotaval* files) {
    // Limits are stored plus one, with 0 for no limit: 0 becomes all ones, 1 becomes 0 and 101
    // becomes 100. Usage and times carry no such offset.
    auto limit = [](uint32_t v) { return v == 0 ? ~uint64_t(0) : uint64_t(v) - 1; };
    blocks->qv_hard = limit(dq->dqb_bhardlimit);
    blocks->qv_soft = limit(dq->dqb_bsoftlimit);
    blocks->qv_usage = dq->dqb_curblocks;
    blocks->qv_expire = dq->dqb_btime;
    files->qv_hard = limit(dq->dqb_ihardlimit);
    files->qv_soft = limit(dq->dqb_isoftlimit);
    files->qv_usage = dq->dqb_curinodes;
    files->qv_expire = dq->dqb_itime;
}

void lfs_quotavals_to_dqblk(const struct quotaval* blocks, const struct quotaval* files, struct lfs_dqblk* dq) {
    // The inverse of limit above: all ones becomes 0, and 100 becomes 101.
    auto stored = [](uint64_t v) { return v == ~uint64_t(0) ? 0u : uint32_t(v) + 1u; };
    dq->dqb_bhardlimit = stored(blocks->qv_hard);
    dq->dqb_bsoftlimit = stored(blocks->qv_soft);
    dq->dqb_curblocks = uint32_t(blocks->qv_usage);
    dq->dqb_btime = int32_t(blocks->qv_expire);
    dq->dqb_ihardlimit = stored(files->qv_hard);
    dq->dqb_isoftlimit = stored(files->qv_soft);
    dq->dqb_curinodes = uint32_t(files->qv_usage);
    dq->dqb_itime = int32_t(files->qv_expire);
}

