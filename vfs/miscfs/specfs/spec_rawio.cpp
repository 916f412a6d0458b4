// The raw-device questions the security models ask: whether a vnode is
// kernel memory, and whether a disk carries a mounted file system.

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/vnode.h"
#include "vfs/miscfs/specfs/specdev.h"

extern "C" {

bool iskmemdev(dev_t dev) {
    const uint32_t major = static_cast<uint32_t>(dev >> 8) & 0xfffu;
    const uint32_t minor = static_cast<uint32_t>((dev & 0xff) | ((dev >> 20) << 8));
    return major == 0 && (minor == 0 || minor == 1 || minor == 14);
}

bool iskmemvp(struct vnode* vp) { return vp->v_type == VCHR && iskmemdev(spec_node_getrdev(vp)); }

int rawdev_mounted(struct vnode* vp, struct vnode** bvpp) {
    if (iskmemvp(vp)) return EINVAL;
    const dev_t dev = spec_node_getrdev(vp);
    struct vnode* bvp;
    int type;
    bool held = false;
    switch (vp->v_type) {
    case VBLK: {
        const struct bdevsw* bdev = bdevsw_lookup(dev);
        if (bdev == nullptr) return EINVAL;
        type = bdev->d_flag & DEVSW_TYPEMASK;
        bvp = vp;
        break;
    }
    case VCHR: {
        const struct cdevsw* cdev = cdevsw_lookup(dev);
        if (cdev == nullptr) return EINVAL;
        const dev_t blkdev = devsw_chr2blk(dev);
        if (blkdev == NODEV || !vfinddev(blkdev, VBLK, &bvp)) return EINVAL;
        held = true;
        type = cdev->d_flag & DEVSW_TYPEMASK;
        break;
    }
    default:
        return EINVAL;
    }
    int error = EINVAL;
    if (type == DEVSW_DISK) {
        if (bvpp != nullptr) *bvpp = bvp;
        error = vfs_mountedon(bvp) != 0 ? EBUSY : 0;
    }
    if (held) vrele(bvp);
    return error;
}

}  // extern "C"
