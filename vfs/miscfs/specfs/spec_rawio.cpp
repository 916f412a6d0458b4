// The raw-device questions the security models ask: whether a vnode is
// kernel memory, and whether a disk carries a mounted file system, itself
// or through a pseudo-disk made of it.

#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/disk.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/dkwedge.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "vfs/miscfs/specfs/specdev.h"

namespace {

uint32_t dev_major(dev_t d) { return static_cast<uint32_t>(d >> 8) & 0xfffu; }

// More block devices carrying a file system than this make every disk
// count as mounted.
constexpr unsigned kMaxMounted = 32;

// The block devices that carry a mounted file system, at most max of
// them; their count, or max + 1 when there are more.
unsigned mounted_devices(dev_t* out, unsigned max) {
    unsigned n = 0;
    mutex_enter(&device_lock);
    for (struct vnode* head : specfs_hash) {
        for (struct vnode* vp = head; vp != nullptr; vp = vp->v_specnode->sp_next) {
            const struct spec_devinfo* sd = vp->v_specnode->sp_devinfo;
            if (vp->v_type != VBLK || sd->si_mountpoint == nullptr) continue;
            bool seen = false;
            for (unsigned i = 0; i < n && i < max && !seen; i++) seen = out[i] == sd->si_rdev;
            if (seen) continue;
            if (n < max) out[n] = sd->si_rdev;
            n++;
        }
    }
    mutex_exit(&device_lock);
    return n <= max ? n : max + 1;
}

// The block majors of pseudo-disks made of other block devices.
struct layered_driver {
    uint32_t bmajor;
    rawdev_components_fn components;
};
constexpr unsigned kMaxLayered = 4;
layered_driver layered[kMaxLayered];
unsigned nlayered;

// Adds what the mounted pseudo-disks of mounted[0, n) lie on, and what
// those lie on in turn; the new count, or max + 1 when the list is full.
unsigned with_components(dev_t* mounted, unsigned n, unsigned max) {
    for (unsigned i = 0; i < n; i++) {
        for (unsigned d = 0; d < nlayered; d++) {
            if (layered[d].bmajor != dev_major(mounted[i])) continue;
            dev_t comp[kMaxMounted];
            const unsigned k = layered[d].components(mounted[i], comp, kMaxMounted);
            if (k > kMaxMounted) return max + 1;
            for (unsigned c = 0; c < k; c++) {
                bool seen = false;
                for (unsigned j = 0; j < n && !seen; j++) seen = mounted[j] == comp[c];
                if (seen) continue;
                if (n == max) return max + 1;
                mounted[n++] = comp[c];
            }
        }
    }
    return n;
}

// Where a block device of a disk lies: the disk's name ("wd0") and the
// partition, or for a wedge its parent and sectors, when its driver can
// tell (known).
struct placement {
    dev_t dev;
    bool wedge;
    bool known;
    char disk[DKW_PARENTLEN];
    uint32_t part;
    uint64_t start, size;
};

placement place(dev_t dev) {
    placement p{};
    p.dev = dev;
    if (dev_major(dev) == DKWEDGE_MAJOR) {
        p.wedge = true;
        struct dkwedge_record w{};
        if (bdev_ioctl(dev, DIOCGWEDGEINFO, &w, FREAD, curlwp) == 0 && w.wr_offset >= 0) {
            p.known = true;
            strlcpy(p.disk, w.wr_parent, sizeof p.disk);
            p.start = static_cast<uint64_t>(w.wr_offset);
            p.size = w.wr_size;
        }
        return p;
    }
    const char* name = bdevsw_getname(static_cast<int>(dev_major(dev)));
    p.known = name != nullptr;
    if (p.known) (void)snprintf(p.disk, sizeof p.disk, "%s%u", name, static_cast<unsigned>(DISKUNIT(dev)));
    p.part = DISKPART(dev);
    return p;
}

// The label of the disk a partition belongs to: from its driver, or the
// disk's own record; null when neither has one.
const struct disklabel* label_of(const placement& p) {
    struct partinfo pi{};
    if (bdev_ioctl(p.dev, DIOC_PARTINFO, &pi, FREAD, curlwp) == 0 && pi.disklab != nullptr) return pi.disklab;
    const struct disk* dk = disk_find(p.disk);
    return dk != nullptr ? dk->dk_label : nullptr;
}

// Sectors [start, start + size) of partition part under lp; false when
// the label has no such partition.
bool partition_range(const struct disklabel* lp, uint32_t part, uint64_t* start, uint64_t* size) {
    if (lp == nullptr || part >= lp->d_partition_count || part >= MAXPARTITIONS) return false;
    *start = lp->d_partitions[part].p_offset;
    *size = lp->d_partitions[part].p_size;
    return true;
}

bool ranges_meet(uint64_t a0, uint64_t an, uint64_t b0, uint64_t bn) {
    return an != 0 && bn != 0 && a0 < b0 + bn && b0 < a0 + an;
}

// Whether writing t could reach sectors of the mounted device m.  The raw
// partition is the whole disk whatever the label says; where a layout
// cannot be read the answer is yes, except between two wedges, which never
// share sectors.
bool overlaps(const placement& t, const placement& m) {
    if (t.dev == m.dev) return true;
    if (t.wedge && m.wedge) return false;
    if (!t.wedge && !m.wedge) {
        if (dev_major(t.dev) != dev_major(m.dev) || DISKUNIT(t.dev) != DISKUNIT(m.dev)) return false;
        if (t.part == m.part || t.part == RAW_PART || m.part == RAW_PART) return true;
        const struct disklabel* lp = label_of(m);  // m is open: its driver answers
        uint64_t a0, an, b0, bn;
        if (!partition_range(lp, t.part, &a0, &an) || !partition_range(lp, m.part, &b0, &bn)) return true;
        return ranges_meet(a0, an, b0, bn);
    }
    const placement& w = t.wedge ? t : m;
    const placement& p = t.wedge ? m : t;
    if (!w.known || !p.known) return p.part == RAW_PART;
    if (strncmp(w.disk, p.disk, sizeof w.disk) != 0) return false;
    if (p.part == RAW_PART) return true;
    uint64_t a0, an;
    if (!partition_range(label_of(p), p.part, &a0, &an)) return true;
    return ranges_meet(a0, an, w.start, w.size);
}

}  // namespace

extern "C" {

bool iskmemdev(dev_t dev) {
    const uint32_t major = static_cast<uint32_t>(dev >> 8) & 0xfffu;
    const uint32_t minor = static_cast<uint32_t>((dev & 0xff) | ((dev >> 20) << 8));
    return major == 0 && (minor == 0 || minor == 1 || minor == 14);
}

bool iskmemvp(struct vnode* vp) { return vp->v_type == VCHR && iskmemdev(spec_node_getrdev(vp)); }

// Called once per driver at attach, before any unit is configured.
void rawdev_layered(uint32_t bmajor, rawdev_components_fn components) {
    if (nlayered == kMaxLayered) panic("rawdev_layered: more than %u layered drivers", kMaxLayered);
    layered[nlayered++] = {bmajor, components};
}

// The disk is found by its device number, not through a vnode of the same
// partition: writing any partition or wedge that shares sectors with a
// mounted one (the raw partition always does) would go under the file
// system.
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
    dev_t mounted[kMaxMounted];
    unsigned n = mounted_devices(mounted, kMaxMounted);
    if (n <= kMaxMounted) n = with_components(mounted, n, kMaxMounted);
    if (n > kMaxMounted) return EBUSY;
    if (n == 0) return 0;
    const placement t = place(blkdev);
    for (unsigned i = 0; i < n; i++) {
        if (overlaps(t, place(mounted[i]))) return EBUSY;
    }
    return 0;
}

}  // extern "C"
