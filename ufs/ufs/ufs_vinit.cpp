// Binding a loaded inode to its vnode, and the page layer's hooks into
// the UFS layer.

#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"
#include "vfs/miscfs/genfs/genfs_node.h"
#include "vfs/miscfs/specfs/specdev.h"

namespace {

// Vnode type of each value of the mode's top four bits.
constexpr enum vtype mode_vtype[16] = {
    VNON, VFIFO, VCHR, VNON, VDIR, VNON, VBLK, VNON, VREG, VNON, VLNK, VNON, VSOCK, VNON, VNON, VBAD,
};

}  // namespace

extern "C" {

int ufs_vinit(struct mount* mp, int (**specops)(void*), int (**fifoops)(void*), struct vnode** vpp) {
    struct vnode* vp = *vpp;
    struct inode* ip = VTOI(vp);

    vp->v_type = mode_vtype[(ip->i_mode & IFMT) >> 12];
    switch (vp->v_type) {
    case VCHR:
    case VBLK:
        vp->v_op = specops;
        spec_node_init(vp, ufs_rdev(ip));
        break;
    case VFIFO:
        vp->v_op = fifoops;
        break;
    default:
        break;
    }
    if (ip->i_number == UFS_ROOTINO) vp->v_vflag |= VV_ROOT;

    // A revision that differs from any earlier life of this inode number.
    struct timeval tv;
    getmicrouptime(&tv);
    ip->i_modrev = ((uint64_t)(uint32_t)tv.tv_sec << 32) | (uint32_t)((uint32_t)tv.tv_usec * 4294u);

    *vpp = vp;
    return 0;
}

// Small files end their last direct block in fragments; anything that
// grows past the direct blocks, or shrinks, is accounted in whole blocks.
void ffs_gop_size(struct vnode* vp, off_t size, off_t* eobp, int flags) {
    struct inode* ip = VTOI(vp);
    struct fs* fs = ip->i_fs;
    const int64_t olbn = lblkno(fs, (int64_t)ip->i_size);
    const int64_t nlbn = lblkno(fs, size);

    if (nlbn < UFS_NDADDR && olbn <= nlbn) *eobp = fragroundup(fs, size);
    else *eobp = blkroundup(fs, size);
}

int ufs_gop_alloc(struct vnode* vp, off_t off, off_t len, int flags, kauth_cred_t cred) {
    struct inode* ip = VTOI(vp);
    struct mount* mp = vp->v_mount;
    const off_t bsize = (off_t)1 << mp->mnt_fs_bshift;
    int error = 0;

    const off_t delta = off & (bsize - 1);
    off -= delta;
    len += delta;

    while (len > 0) {
        const off_t step = len < bsize ? len : bsize;
        error = UFS_BALLOC(vp, off, (int)step, cred, flags, nullptr);
        if (error != 0) break;
        const uint64_t end = (uint64_t)(off + step);
        if (end > ip->i_size) {
            ip->i_size = end;
            DIP_ASSIGN(ip, size, end);
        }
        off += step;
        len -= step;
    }

    if (mp->mnt_wapbl != nullptr) (void)UFS_UPDATE(vp, nullptr, nullptr, 0);
    return error;
}

void ufs_gop_markupdate(struct vnode* vp, int flags) {
    struct inode* ip = VTOI(vp);
    uint32_t mask = 0;

    if (flags & GOP_UPDATE_ACCESSED) mask |= IN_ACCESS;
    if (flags & GOP_UPDATE_MODIFIED) mask |= vp->v_type == VREG ? (IN_CHANGE | IN_UPDATE) : IN_MODIFY;
    ip->i_flag |= mask;
}
}
