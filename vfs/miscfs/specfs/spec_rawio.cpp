// The raw-device questions the security models ask: whether a vnode is
// kernel memory, and whether a disk carries a mounted file system.

#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/disklabel.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/vnode.h"
#include "vfs/miscfs/specfs/specdev.h"

namespace {

uint32_t dev_major(dev_t d) { return static_cast<uint32_t>(d >> 8) & 0xfffu; }

// The block devices of disk unit (bmajor, unit) that carry a mounted file
// system, at most MAXPARTITIONS of them; their count.
unsigned mounted_partitions(uint32_t bmajor, uint32_t unit, dev_t* out) {
    unsigned n = 0;
    mutex_enter(&device_lock);
    for (struct vnode* head : specfs_hash) {
        for (struct vnode* vp = head; vp != nullptr; vp = vp->v_specnode->sp_next) {
            const struct spec_devinfo* sd = vp->v_specnode->sp_devinfo;
            const dev_t d = sd->si_rdev;
            if (vp->v_type != VBLK || sd->si_mountpoint == nullptr) continue;
            if (dev_major(d) != bmajor || DISKUNIT(d) != unit) continue;
            bool seen = false;
            for (unsigned i = 0; i < n && !seen; i++) seen = out[i] == d;
            if (!seen && n < MAXPARTITIONS) out[n++] = d;
        }
    }
    mutex_exit(&device_lock);
    return n;
}

// Whether partitions p and q of one disk share a sector.  The raw
// partition is the whole disk whatever the label says.  mounted is q's
// device, open because it is mounted: its driver answers with the label.
bool partitions_overlap(uint32_t p, uint32_t q, dev_t mounted) {
    if (p == q || p == RAW_PART || q == RAW_PART) return true;
    struct partinfo pi{};
    if (bdev_ioctl(mounted, DIOC_PARTINFO, &pi, FREAD, curlwp) != 0 || pi.disklab == nullptr) return true;
    const struct disklabel* lp = pi.disklab;
    if (p >= lp->d_partition_count || q >= lp->d_partition_count) return true;
    const struct partition& a = lp->d_partitions[p];
    const struct partition& b = lp->d_partitions[q];
    if (a.p_size == 0 || b.p_size == 0) return false;
    const uint64_t a0 = a.p_offset, a1 = a0 + a.p_size;
    const uint64_t b0 = b.p_offset, b1 = b0 + b.p_size;
    return a0 < b1 && b0 < a1;
}

}  // namespace

extern "C" {

bool iskmemdev(dev_t dev) {
    const uint32_t major = static_cast<uint32_t>(dev >> 8) & 0xfffu;
    const uint32_t minor = static_cast<uint32_t>((dev & 0xff) | ((dev >> 20) << 8));
    return major == 0 && (minor == 0 || minor == 1 || minor == 14);
}

bool iskmemvp(struct vnode* vp) { return vp->v_type == VCHR && iskmemdev(spec_node_getrdev(vp)); }

// The disk is found by its device number, not through a vnode of the same
// partition: writing any partition that shares sectors with a mounted one
// (the raw partition always does) would go under the file system.
int rawdev_mounted(struct vnode* vp, struct vnode** bvpp) {
    if (iskmemvp(vp)) return EINVAL;
    const dev_t dev = spec_node_getrdev(vp);
    dev_t blkdev;
    int type;
    switch (vp->v_type) {
    case VBLK: {
        const struct bdevsw* bdev = bdevsw_lookup(dev);
        if (bdev == nullptr) return EINVAL;
        type = bdev->d_flag & DEVSW_TYPEMASK;
        blkdev = dev;
        break;
    }
    case VCHR: {
        const struct cdevsw* cdev = cdevsw_lookup(dev);
        if (cdev == nullptr) return EINVAL;
        blkdev = devsw_chr2blk(dev);
        if (blkdev == NODEV) return EINVAL;
        type = cdev->d_flag & DEVSW_TYPEMASK;
        break;
    }
    default:
        return EINVAL;
    }
    if (type != DEVSW_DISK) return EINVAL;
    if (bvpp != nullptr) {
        struct vnode* bvp = nullptr;
        if (vp->v_type == VBLK) {
            bvp = vp;
        } else if (vfinddev(blkdev, VBLK, &bvp)) {
            vrele(bvp);  // no reference is handed over
        } else {
            bvp = nullptr;
        }
        *bvpp = bvp;
    }
    dev_t mounted[MAXPARTITIONS];
    const unsigned n = mounted_partitions(dev_major(blkdev), DISKUNIT(blkdev), mounted);
    for (unsigned i = 0; i < n; i++) {
        if (partitions_overlap(DISKPART(blkdev), DISKPART(mounted[i]), mounted[i])) return EBUSY;
    }
    return 0;
}

}  // extern "C"
