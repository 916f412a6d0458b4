// The generic disk record and the routines drivers and file systems share
// around disks.

#include "sys/disk.h"

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/bufq.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/dkwedge.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "vfs/miscfs/specfs/specdev.h"

// The label layer's name table; referenced weakly until that layer is in
// every build.
const char* getfstypename(int fstype) __attribute__((weak));

namespace {

// "Not handled here": the next layer of the ioctl chain tries the request.
constexpr int kNotHandled = -4;
// Open flag: the driver keeps quiet about failures.
constexpr int kSilentOpen = 0x40000000;

constexpr kauth_cred_t kNoCred = nullptr;

// The block device number of (major, minor): minor bits 0-7 and 20-31.
constexpr dev_t disk_makedev(uint32_t maj, uint32_t min) {
    // Major 4 with minor 0x123 gives 0x400 | 0x23 | 0x100000, that is 0x100423. Major bits above
    // the low twelve are dropped.
    return (static_cast<dev_t>(maj & 0xfffu) << 8) | (min & 0xffu) | (static_cast<dev_t>(min & 0xfff00u) << 12);
}

// 1-based index of the lowest set bit, 0 for none.
int lowest_bit(uint32_t v) { return v == 0 ? 0 : __builtin_ctz(v) + 1; }

// Text of the failed-transfer line, appended piece by piece.
class line {
public:
    // The format is argument 2 because the implicit this counts as argument 1. A piece longer than
    // 95 characters is cut by vsnprintf, and the whole text is cut at 255 by strlcat, so a long
    // driver name shortens the report instead of overrunning it.
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        char piece[96];
        (void)kern::vsnprintf(piece, sizeof piece, fmt, ap);
        va_end(ap);
        strlcat(text_, piece, sizeof text_);
    }
    const char* text() const { return text_; }

private:
    // Zeroed so that the first strlcat finds an empty string to append to.
    char text_[256] = {};
};

}  // namespace

// ---- Record life cycle.

void disk_init(struct disk* dk, const char* name, const struct dkdriver* driver) {
    mutex_init(&dk->dk_rawlock, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&dk->dk_openlock, MUTEX_DEFAULT, SPL_NONE);
    dk->dk_labelsector = LABELSECTOR;
    dk->dk_nwedges = 0;
    ihead_init(dk->dk_wedges);
    // Defaults for 512-byte sectors: one sector is 1 << 0 blocks and 1 << 9 bytes. disk_blocksize
    // replaces both for other sizes.
    dk->dk_blkshift = 0;
    dk->dk_byteshift = 9;
    // The pointer is stored, not the text, so the string has to outlive the record.
    dk->dk_name = name;
    dk->dk_driver = driver;
}

// Needs disk_init first, since the statistics entry is made under dk_name. Pair it with
// disk_detach, which gives back the labels and the entry.
void disk_attach(struct disk* dk) {
    dk->dk_label = static_cast<struct disklabel*>(kmem_zalloc(sizeof(struct disklabel), KM_SLEEPOK));
    dk->dk_cpulabel =
        static_cast<struct disk_machine_label*>(kmem_zalloc(sizeof(struct disk_machine_label), KM_SLEEPOK));
    if (dk->dk_label == nullptr || dk->dk_cpulabel == nullptr)
        panic("disk_attach: can't allocate storage for disklabel");
    // The record itself goes in as the entry's parent; disk_find gets from a name back to the disk
    // through it.
    dk->dk_stats = iostat_alloc(IOSTAT_DISK, dk, dk->dk_name);
}

// Returns 0 when detaching may go on: nothing is open, or DETACH_FORCE is set and lastclose
// succeeded or was not given. lastclose runs with dk_openlock held, so it must not take that lock
// itself.
int disk_begindetach(struct disk* dk, int (*lastclose)(struct device*), struct device* self, int flags) {
    mutex_enter(&dk->dk_openlock);
    int error = 0;
    if (dk->dk_openmask != 0) {
        if ((flags & DETACH_FORCE) == 0)
            error = EBUSY;
        else if (lastclose != nullptr)
            error = lastclose(self);
    }
    mutex_exit(&dk->dk_openlock);
    return error;
}

// The locks survive this call and go in disk_destroy. dk_stats is null from here on, so transfers
// must have ended: disk_busy and disk_unbusy hand that pointer straight to iostat.
void disk_detach(struct disk* dk) {
    iostat_free(dk->dk_stats);
    dk->dk_stats = nullptr;
    if (dk->dk_info != nullptr) {
        prop_object_release(dk->dk_info);
        dk->dk_info = nullptr;
    }
    kmem_free(dk->dk_label, sizeof(struct disklabel));
    dk->dk_label = nullptr;
    kmem_free(dk->dk_cpulabel, sizeof(struct disk_machine_label));
    dk->dk_cpulabel = nullptr;
}

void disk_destroy(struct disk* dk) {
    mutex_destroy(&dk->dk_openlock);
    mutex_destroy(&dk->dk_rawlock);
}

void disk_busy(struct disk* dk) { iostat_busy(dk->dk_stats); }

void disk_unbusy(struct disk* dk, long bcount, int read) { iostat_unbusy(dk->dk_stats, bcount, read); }

bool disk_isbusy(struct disk* dk) { return iostat_isbusy(dk->dk_stats); }

// Expects a power of two of at least DEV_BSIZE. For 4096, 4096 / 512 is 8, whose lowest set bit
// has index 4, so dk_blkshift is 3; dk_byteshift becomes 12.
void disk_blocksize(struct disk* dk, int blocksize) {
    dk->dk_blkshift = lowest_bit(static_cast<uint32_t>(blocksize / DEV_BSIZE)) - 1;
    dk->dk_byteshift = lowest_bit(static_cast<uint32_t>(blocksize)) - 1;
}

struct disk* disk_find(const char* name) {
    struct iostat_entry* st = iostat_find(name);
    // Entries of other types have a parent that is not a disk, so the cast below depends on this
    // check.
    if (st == nullptr || st->io_type != IOSTAT_DISK) return nullptr;
    return static_cast<struct disk*>(st->io_parent);
}

// ---- The geometry property.

void disk_set_info(struct device* dev, struct disk* dk, const char* type) {
    struct disk_geom* dg = &dk->dk_geom;
    // Whichever of total size and cylinder count is missing gets derived from the other, and the
    // result is stored in dk_geom itself, so it stays even if publishing fails below.
    if (dg->sectors_per_unit == 0) {
        // Without a total, all three factors are needed: 1000 cylinders of 16 tracks of 63 sectors
        // make 1008000 sectors. With one missing there is no size to publish.
        if (dg->cylinders_per_unit == 0 || dg->sectors_per_track == 0 || dg->tracks_per_cylinder == 0) return;
        dg->sectors_per_unit =
            static_cast<uint64_t>(dg->cylinders_per_unit) * dg->sectors_per_track * dg->tracks_per_cylinder;
    } else if (dg->cylinders_per_unit == 0 && dg->tracks_per_cylinder != 0 && dg->sectors_per_track != 0) {
        // The product is kept in 32 bits and can wrap to 0 with both factors nonzero, as 65536 *
        // 65536 does; hence the test before dividing.
        const uint32_t per_cyl = dg->sectors_per_track * dg->tracks_per_cylinder;
        if (per_cyl != 0) dg->cylinders_per_unit = static_cast<uint32_t>(dg->sectors_per_unit / per_cyl);
    }
    if (dg->sector_size == 0) dg->sector_size = DEV_BSIZE;

    prop_dictionary_t d = prop_dictionary_create();
    prop_dictionary_t g = prop_dictionary_create();
    if (d == nullptr || g == nullptr) {
        // Out of memory: the previous publication stands.
        if (d != nullptr) prop_object_release(d);
        if (g != nullptr) prop_object_release(g);
        return;
    }
    bool ok = prop_dictionary_set_uint64(g, "sectors-per-unit", dg->sectors_per_unit);
    ok &= prop_dictionary_set_uint32(g, "sector-size", dg->sector_size);
    // An unknown geometry value is left out of the dictionary, so readers can tell it from a real
    // number.
    if (dg->sectors_per_track != 0)
        ok &= prop_dictionary_set_uint16(g, "sectors-per-track", static_cast<uint16_t>(dg->sectors_per_track));
    if (dg->tracks_per_cylinder != 0)
        ok &= prop_dictionary_set_uint16(g, "tracks-per-cylinder", static_cast<uint16_t>(dg->tracks_per_cylinder));
    if (dg->cylinders_per_unit != 0) ok &= prop_dictionary_set_uint64(g, "cylinders-per-unit", dg->cylinders_per_unit);
    ok &= prop_dictionary_set(d, "geometry", g);
    // The dictionary keeps the pointer, so type must stay valid as long as the dictionary does; a
    // string literal will do.
    if (type != nullptr) ok &= prop_dictionary_set_cstring_nocopy(d, "type", type);
    // The "geometry" entry holds its own reference to g, so the local one is dropped whether or
    // not the sets succeeded.
    prop_object_release(g);
    if (!ok) {
        prop_object_release(d);
        return;
    }

    // The new dictionary is in place before the old one is released, so dk_info does not point at
    // a released object in between.
    prop_dictionary_t old = dk->dk_info;
    dk->dk_info = d;
    if (dev != nullptr && device_properties(dev) != nullptr)
        (void)prop_dictionary_set(device_properties(dev), "disk-info", d);
    if (old != nullptr) prop_object_release(old);
}

// ---- Common ioctls.

int disk_ioctl(struct disk* dk, u_long cmd, void* data, int flag, struct lwp* l) {
    switch (cmd) {
        case DIOCGDISKINFO:
            // Nothing has been published yet: disk_set_info has not run or could not finish.
            if (dk->dk_info == nullptr) return ENOTSUP;
            return prop_dictionary_copyout_ioctl(static_cast<struct proplist_buf*>(data), cmd, dk->dk_info);
        // The multiplication is done in 64 bits; 512 * 1008000 gives 516096000 bytes.
        case DIOCGMEDIASIZE:
            *static_cast<int64_t*>(data) =
                static_cast<int64_t>(static_cast<uint64_t>(dk->dk_geom.sector_size) * dk->dk_geom.sectors_per_unit);
            return 0;
        case DIOCGSECTORSIZE:
            *static_cast<u_int*>(data) = dk->dk_geom.sector_size;
            return 0;
        default:
            return kNotHandled;
    }
}

int disk_label_ioctl(struct disklabel* lp, int part, u_long cmd, void* data) {
    switch (cmd) {
    case DIOCGDINFO: memcpy(data, lp, sizeof *lp); return 0;
    case ODIOCGDINFO:
        // The old form of the label is a shorter prefix of the present one, so a label with more
        // than 8 partitions is refused rather than cut off.
        if (lp->d_partition_count > 8) return ENOTTY;
        memcpy(data, lp, DISKLABEL_OLD_SIZE);
        return 0;
    case DIOC_PARTINFO: {
        auto* pi = static_cast<struct partinfo*>(data);
        // These are pointers into the caller's label, not copies: they are good for as long as lp
        // is, and later changes to the label show through them. part has to be a valid index of
        // d_partitions.
        pi->disklab = lp;
        pi->part = &lp->d_partitions[part];
        return 0;
    }
    default: return EPASSTHROUGH;
    }
}

int disk_strategy_get(struct bufq* q, struct disk_strategy* dks) {
    const int s = splvm();
    strlcpy(dks->dks_name, bufq_getstrategyname(q), sizeof dks->dks_name);
    splx(s);
    dks->dks_paramlen = 0;
    return 0;
}

int disk_strategy_set(struct bufq** qp, struct disk_strategy* dks) {
    // No strategy takes parameters here, so a request that carries some is refused before anything
    // changes.
    if (dks->dks_param != nullptr) return EINVAL;
    dks->dks_name[sizeof dks->dks_name - 1] = '\0';
    struct bufq* nq;
    // The new queue is made before the old one is touched, so an unknown name or a failed
    // allocation leaves the disk with its working queue.
    const int error = bufq_alloc(&nq, dks->dks_name, BUFQ_NAME_EXACT | BUFQ_SORT_RAW);
    if (error != 0) return error;
    // Pending requests move and the pointer changes with block I/O interrupts held off; otherwise
    // a driver's interrupt could find a half-moved queue.
    const int s = splvm();
    struct bufq* oq = *qp;
    bufq_move(nq, oq);
    *qp = nq;
    splx(s);
    bufq_free(oq);
    return 0;
}

// ---- Transfer checks and reports.

int bounds_check_with_mediasize(struct buf* bp, int secsize, uint64_t mediasize) {
    // Returns 1 when the transfer may go ahead, perhaps shortened, and 0 when the request is
    // finished, with b_error or b_resid telling how. b_blkno and mediasize are both counted in
    // units of secsize.
    if (bp->b_blkno < 0) {
        bp->b_error = EINVAL;
        return 0;
    }
    // In 32 bits where both are positive (their sum fits): a 64-bit
    // division is a library call on every request.
    // DEV_BSIZE, what the disk drivers pass, divides by a shift.
    const int64_t sz = (secsize == DEV_BSIZE && bp->b_bcount >= 0)
                           ? (static_cast<uint32_t>(bp->b_bcount) + (DEV_BSIZE - 1)) / static_cast<uint32_t>(DEV_BSIZE)
                       : (secsize > 0 && bp->b_bcount >= 0)
                           ? (static_cast<uint32_t>(secsize) - 1 + static_cast<uint32_t>(bp->b_bcount)) /
                                 static_cast<uint32_t>(secsize)
                           : (static_cast<int64_t>(secsize) - 1 + bp->b_bcount) / secsize;
    // sz is rounded up, so 1025 bytes at 512 per sector count as 3 sectors and a partial last
    // sector must also fit.
    if (static_cast<uint64_t>(bp->b_blkno) + static_cast<uint64_t>(sz) <= mediasize) return 1;

    const int64_t left = static_cast<int64_t>(mediasize) - bp->b_blkno;
    if (left == 0) {
        // At the very end: an empty, successful transfer.
        bp->b_resid = bp->b_bcount;
        return 0;
    }
    if (left < 0) {
        bp->b_error = EINVAL;
        return 0;
    }
    // With mediasize 1000, b_blkno 996 and 4096 bytes, sz is 8 and left is 4, so the count drops
    // to 2048. As left is below sz here, the product is smaller than the old count and fits an
    // int.
    bp->b_bcount = static_cast<int>(left * secsize);
    return 1;
}

// For unit 0 of "sd", partition a at offset 1000, block 100, 8192 bytes, blkdone 8, 63 sectors per
// track and 1008 per cylinder, a failed read gives "sd0a: hard error reading fsbn 108 of 100-115
// (sd0 bn 1108; cn 1 tn 1 sn 37)" when what is "hard error". No newline is added, so the caller
// can append to the line.
void diskerr(const struct buf* bp, const char* dname, const char* what, int pri, int blkdone,
             const struct disklabel* lp) {
    const int unit = static_cast<int>(DISKUNIT(bp->b_dev));
    const int part = static_cast<int>(DISKPART(bp->b_dev));
    line out;
    out.add("%s%d%c: %s %sing fsbn ", dname, unit, 'a' + part, what, (bp->b_flags & B_READ) ? "read" : "writ");
    long long sn = bp->b_blkno;
    if (bp->b_bcount <= DEV_BSIZE) {
        out.add("%lld", sn);
    } else {
        // A negative blkdone means the failing block is not known; the range is then printed
        // alone.
        if (blkdone >= 0) {
            sn += blkdone;
            out.add("%lld of ", sn);
        }
        out.add("%lld-%lld", static_cast<long long>(bp->b_blkno),
                static_cast<long long>(bp->b_blkno + (bp->b_bcount - 1) / DEV_BSIZE));
    }
    // The position on the whole disk is given when one failing block can be named: blkdone tells
    // it, or the request is no longer than a sector.
    if (lp != nullptr && (blkdone >= 0 || static_cast<uint32_t>(bp->b_bcount) <= lp->d_sector_size)) {
        sn += lp->d_partitions[part].p_offset;
        out.add(" (%s%d bn %lld", dname, unit, sn);
        // A label without geometry names the sector alone rather than
        // dividing by zero.
        if (lp->d_sectors_per_cylinder != 0 && lp->d_sectors_per_track != 0) {
            const long long spc = lp->d_sectors_per_cylinder;
            const long long spt = lp->d_sectors_per_track;
            out.add("; cn %lld", sn / spc);
            const long long s = sn % spc;
            out.add(" tn %lld sn %lld", s / spt, s % spt);
        }
        out.add(")");
    }
    // Priority -1 prints directly. Otherwise the empty log call opens a message at pri and addlog
    // continues it. The text goes through "%s" so that a percent sign in it is not taken as a
    // format.
    if (pri == -1) {
        kern::printf("%s", out.text());
    } else {
        log(pri, "%s", "");
        addlog("%s", out.text());
    }
}

// ---- Routines for other layers.

struct vnode* opendisk(struct device* dv) {
    const int bmajor = devsw_name2blk(device_xname(dv), nullptr, 0);
    if (bmajor == -1) return nullptr;
    const uint32_t unit = static_cast<uint32_t>(device_unit(dv));
    // A "dk" device has one minor number per unit and no partitions. Other disks have eight per
    // unit, and the raw partition is chosen: unit 2 gives 16 + RAW_PART.
    const uint32_t min = device_is_a(dv, "dk") ? unit : 8 * unit + RAW_PART;
    struct vnode* vp = nullptr;
    if (bdevvp(disk_makedev(static_cast<uint32_t>(bmajor), min), &vp) != 0)
        panic("%s: can't alloc vnode for %s", "opendisk", device_xname(dv));
    // The open and the release on failure (vput) want the vnode locked.
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    const int error = VOP_OPEN(vp, FREAD | kSilentOpen, kNoCred);
    if (error != 0) {
        // These errors are ordinary when disks are being probed, for instance a drive without a
        // medium or one in use, so they are not reported.
        if (error != ENXIO && error != EBUSY && error != ENODEV)
            kern::printf("%s: can't open dev %s (%d)\n", "opendisk", device_xname(dv), error);
        vput(vp);
        return nullptr;
    }
    (void)VOP_UNLOCK(vp);
    // The vnode is returned open, referenced and unlocked; closing it is up to the caller.
    return vp;
}

int getdisksize(struct vnode* vp, uint64_t* numsecp, unsigned int* secsizep) {
    uint64_t numsec = 0;
    unsigned int secsize = 0;
    struct partinfo pi = {};
    int error = VOP_IOCTL(vp, DIOC_PARTINFO, &pi, FREAD, kNoCred);
    if (error == 0 && pi.disklab != nullptr && pi.part != nullptr) {
        secsize = pi.disklab->d_sector_size;
        numsec = pi.part->p_size;
    } else {
        // No partition answered, so the vnode may be a wedge. Its record gives a size but no
        // sector size, which is taken from the parent disk found by name.
        struct dkwedge_record dkw = {};
        error = VOP_IOCTL(vp, DIOCGWEDGEINFO, &dkw, FREAD, kNoCred);
        if (error != 0) return error;
        dkw.wr_parent[sizeof dkw.wr_parent - 1] = '\0';
        struct disk* pdk = disk_find(dkw.wr_parent);
        if (pdk == nullptr) return ENODEV;
        // A parent with dk_blkshift 3 gives 512 << 3, or 4096 bytes.
        secsize = static_cast<unsigned int>(DEV_BSIZE) << pdk->dk_blkshift;
        numsec = dkw.wr_size;
    }
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 520 & 519 is
    // 512 and is refused. The caller's variables are written only after this check.
    if (secsize == 0 || secsize > 65536 || (secsize & (secsize - 1)) != 0 || numsec == 0) return EINVAL;
    *numsecp = numsec;
    *secsizep = secsize;
    return 0;
}

int getdiskinfo(struct vnode* vp, struct dkwedge_record* dkw) {
    // A wedge fills in the record itself. For a partition, the rest of the function makes up an
    // equivalent record from the label entry and the device number.
    if (VOP_IOCTL(vp, DIOCGWEDGEINFO, dkw, FREAD, kNoCred) == 0) return 0;
    struct partinfo pi = {};
    const int error = VOP_IOCTL(vp, DIOC_PARTINFO, &pi, FREAD, kNoCred);
    if (error != 0) return error;
    if (pi.part == nullptr || vp->v_specnode == nullptr) return ENXIO;

    const dev_t dev = vp->v_specnode->sp_rdev;
    const char* dname = devsw_blk2name(static_cast<int>(devsw_major(dev)));
    (void)kern::snprintf(dkw->wr_devname, sizeof dkw->wr_devname, "%s%d%c", dname != nullptr ? dname : "",
                   static_cast<int>(DISKUNIT(dev)), static_cast<char>('a' + DISKPART(dev)));
    dkw->wr_wname[0] = '\0';
    // The partition's own name serves as the parent too, for example "sd0a" in both fields.
    strlcpy(dkw->wr_parent, dkw->wr_devname, sizeof dkw->wr_parent);
    dkw->wr_offset = pi.part->p_offset;
    dkw->wr_size = pi.part->p_size;
    // The weak reference is null when the label layer is not linked in; the type name is then left
    // empty.
    const char* tname = getfstypename != nullptr ? getfstypename(pi.part->p_fs_type) : "";
    strlcpy(dkw->wr_ptype, tname, sizeof dkw->wr_ptype);
    return 0;
}
