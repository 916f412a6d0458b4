// Snapshot removal while snapshots do not exist: a file still flagged as a
// snapshot (left by another system) becomes a plain file whose marker
// pointers read as holes, so that truncating it frees only blocks it owns.

#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/vnode.h"
#include "ufs/ufs/ufs_dinfmt.h"

namespace {

// A snapshot's pointers 1 and 2 mark blocks it does not hold; freeing them
// would free the start of the file system.
template <class P>
bool is_marker(P v) {
    return v == BLK_NOCOPY || v == BLK_SNAP;
}

// Clears markers in the indirect block numbered lbn and below it; level 0
// is a single indirect block, each child mapping span data blocks.
template <class P>
void clear_markers(struct vnode* vp, int64_t lbn, int level, int64_t span) {
    struct inode* ip = VTOI(vp);
    struct fs* fs = ip->i_fs;
    struct buf* bp;
    if (bread(vp, lbn, fs->fs_bsize, nullptr, B_MODIFY, &bp) != 0) return;
    P* bap = static_cast<P*>(bp->b_data);
    bool changed = false;
    const int64_t n = NINDIR(fs);
    for (int64_t k = 0; k < n; k++) {
        if (is_marker(bap[k])) {
            bap[k] = 0;
            changed = true;
        } else if (level > 0 && bap[k] > 0 && bap[k] < fs->fs_size) {
            clear_markers<P>(vp, lbn + 1 - k * span, level - 1, span / n);
        }
    }
    if (changed)
        (void)bwrite(bp);
    else
        brelse(bp, 0);
}

template <class P>
void snapremove(struct vnode* vp) {
    struct inode* ip = VTOI(vp);
    struct fs* fs = ip->i_fs;
    auto* din = ufs_fmt<P>::din(ip);
    const int64_t n = NINDIR(fs);
    for (int i = 0; i < UFS_NDADDR; i++)
        if (is_marker(din->di_db[i])) din->di_db[i] = 0;
    const int64_t lbns[UFS_NIADDR] = {-UFS_NDADDR, -UFS_NDADDR - n - 1, -UFS_NDADDR - n - 1 - n * n - 1};
    int64_t span = 1;
    for (int level = 0; level < UFS_NIADDR; level++, span *= n) {
        const P v = din->di_ib[level];
        if (is_marker(v)) {
            din->di_ib[level] = 0;
        } else if (v > 0 && v < fs->fs_size) {
            clear_markers<P>(vp, lbns[level], level, span);
        }
    }
    ip->i_flags &= ~SF_SNAPSHOT;
    DIP_ASSIGN(ip, flags, ip->i_flags);
    ip->i_flag |= IN_CHANGE | IN_UPDATE;
}

}  // namespace

// stand-in: snapshots
__attribute__((weak)) void ffs_snapremove(struct vnode* vp) {
    if (I_IS_UFS1(VTOI(vp)))
        snapremove<int32_t>(vp);
    else
        snapremove<int64_t>(vp);
}

// stand-in: snapshots
__attribute__((weak)) void ffs_snapgone(struct vnode*) {}
