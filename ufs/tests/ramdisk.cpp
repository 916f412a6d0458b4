/*
 * Serves block and character requests for a small set of in-memory disks, each a byte vector in
 * units[]. make() packs a unit and partition into a device number, and lookup() takes the unit out
 * again at the start of the driver entries. Block transfers go through rd_strategy, which counts,
 * logs, may fail them on request and then copies; character transfers go through rd_rw and touch
 * neither the counters nor the log. attach() has to run first, since it obtains the majors that
 * bdev() and cdev() use, and load() must give a unit some bytes before it can be opened.
 */
#include "ufs/tests/ramdisk.h"

#include "lib/libkern/libkern.h"
#include "sys/dkio.h"
#include "sys/dkwedge.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/systm.h"
#include "sys/uio.h"

#include <algorithm>

namespace ramdisk {

unit units[kUnits];
int bmajor = -1, cmajor = -1;

namespace {

int unit_of(dev_t dev) {
    // The minor is split around the major: bits 0-7 stay in place and bits 20-31 come down to bits
    // 8-19, the reverse of make(). Minor 10 is unit 1, partition 2.
    const uint32_t m = static_cast<uint32_t>((dev & 0xff) | ((dev >> 12) & 0xfff00));
    return static_cast<int>(m / kPartitions);
}

unit* lookup(dev_t dev) {
    const int u = unit_of(dev);
    return u < kUnits ? &units[u] : nullptr;
}

int rd_open(dev_t dev, int flags, int, struct lwp*) {
    unit* u = lookup(dev);
    if (u == nullptr || u->data.empty()) return ENXIO;
    u->opens++;
    u->open_flags_last = flags;
    return 0;
}

int rd_close(dev_t dev, int, int, struct lwp*) {
    unit* u = lookup(dev);
    if (u == nullptr) return ENXIO;
    u->opens--;
    return 0;
}

// A transfer that starts inside the disk is cut at its end; one that
// starts beyond it fails.
void rd_strategy(struct buf* bp) {
    unit* u = lookup(bp->b_dev);
    // Set before any check, so that each error path below reports that nothing was transferred.
    bp->b_resid = bp->b_bcount;
    if (u == nullptr) {
        bp->b_error = ENXIO;
        biodone(bp);
        return;
    }
    const bool is_read = (bp->b_flags & B_READ) != 0;
    if (is_read) {
        u->reads++;
        u->reads_since_arm++;
    } else {
        u->writes++;
        u->writes_since_arm++;
    }
    // Logged before the failure check, so a failed write leaves a record with empty data, which
    // crash_image() still counts.
    if (u->logging) u->log.push_back(io{!is_read, bp->b_blkno, bp->b_bcount, {}});
    if ((is_read && u->fail_read_at != 0 && u->reads_since_arm == u->fail_read_at) ||
        (!is_read && u->fail_write_at != 0 && u->writes_since_arm == u->fail_write_at)) {
        // Disarms itself: a retry of the same transfer goes through.
        if (is_read) u->fail_read_at = 0;
        else u->fail_write_at = 0;
        bp->b_error = u->fail_error;
        biodone(bp);
        return;
    }
    const int64_t sectors = static_cast<int64_t>(u->data.size() / DEV_BSIZE);
    // A start exactly at the end passes and moves 0 bytes, leaving b_resid at the full count
    // without an error.
    if (bp->b_blkno < 0 || bp->b_blkno > sectors) {
        bp->b_error = EINVAL;
        biodone(bp);
        return;
    }
    size_t n = static_cast<size_t>(bp->b_bcount);
    const size_t room = static_cast<size_t>(sectors - bp->b_blkno) * DEV_BSIZE;
    // On a 10-sector disk, 1024 bytes at sector 9 have 512 bytes of room, so 512 are copied and
    // b_resid ends as 512.
    if (n > room) n = room;
    const size_t off = static_cast<size_t>(bp->b_blkno) * DEV_BSIZE;
    if (is_read) {
        memcpy(bp->b_data, u->data.data() + off, n);
    } else {
        memcpy(u->data.data() + off, bp->b_data, n);
        // back() is the record pushed above for this same request; it gets the cut length, not
        // b_bcount.
        if (u->logging) u->log.back().data.assign(u->data.begin() + off, u->data.begin() + off + n);
    }
    bp->b_resid = bp->b_bcount - static_cast<int>(n);
    biodone(bp);
}

int rd_ioctl(dev_t dev, unsigned long cmd, void* data, int, struct lwp*) {
    unit* u = lookup(dev);
    if (u == nullptr) return ENXIO;
    switch (cmd) {
    case DIOC_PARTINFO: {
        auto* pi = static_cast<struct partinfo*>(data);
        // The caller gets pointers into the unit, not copies, so later changes to the label show
        // through them.
        pi->disklab = &u->label;
        pi->part = &u->label.d_partitions[(dev & 0xff) % kPartitions];
        return 0;
    }
    case DIOCGDINFO:
        *static_cast<struct disklabel*>(data) = u->label;
        return 0;
    case DIOCGWEDGEINFO: {
        if (u->wedge_ptype.empty()) return ENOTTY;
        auto* dkw = static_cast<struct dkwedge_record*>(data);
        memset(dkw, 0, sizeof *dkw);
        strlcpy(dkw->wr_devname, "dk0", sizeof dkw->wr_devname);
        strlcpy(dkw->wr_parent, "ramdisk0", sizeof dkw->wr_parent);
        dkw->wr_size = u->data.size() / DEV_BSIZE;
        strlcpy(dkw->wr_ptype, u->wedge_ptype.c_str(), sizeof dkw->wr_ptype);
        return 0;
    }
    case DIOCCACHESYNC:
        u->cache_syncs++;
        if (u->fail_cache_syncs > 0) {
            u->fail_cache_syncs--;
            return u->fail_error;
        }
        return 0;
    default:
        return ENOTTY;
    }
}

int rd_psize(dev_t dev) {
    unit* u = lookup(dev);
    return u == nullptr ? -1 : static_cast<int>(u->data.size() / DEV_BSIZE);
}

int rd_rw(dev_t dev, struct uio* uio) {
    unit* u = lookup(dev);
    if (u == nullptr) return ENXIO;
    const int64_t end = static_cast<int64_t>(u->data.size());
    if (uio->uio_offset < 0 || uio->uio_offset > end) return EINVAL;
    size_t n = uio->uio_resid;
    // Cuts the transfer at the end of the disk; at the very end n becomes 0.
    if (static_cast<int64_t>(n) > end - uio->uio_offset) n = static_cast<size_t>(end - uio->uio_offset);
    // uiomove takes the direction from the uio, which lets reads and writes share this function.
    return uiomove(u->data.data() + uio->uio_offset, n, uio);
}
int rd_read(dev_t dev, struct uio* uio, int) { return rd_rw(dev, uio); }
int rd_write(dev_t dev, struct uio* uio, int) { return rd_rw(dev, uio); }

const struct bdevsw rd_bdevsw = {
    rd_open, rd_close, rd_strategy, rd_ioctl, nullptr, rd_psize, nullptr, DEVSW_DISK,
};
const struct cdevsw rd_cdevsw = {
    rd_open, rd_close, rd_read, rd_write, rd_ioctl, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, DEVSW_DISK,
};

void write_label(unit* u) {
    struct disklabel* lp = &u->label;
    memset(lp, 0, sizeof *lp);
    lp->d_magic = lp->d_magic2 = DISKMAGIC;
    // Eight bytes: the seven letters and their NUL.
    memcpy(lp->d_type_name, "ramdisk", 8);
    lp->d_sector_size = DEV_BSIZE;
    lp->d_sectors_per_unit = static_cast<uint32_t>(u->data.size() / DEV_BSIZE);
    lp->d_sectors_per_track = 32;
    lp->d_tracks_per_cylinder = 1;
    lp->d_sectors_per_cylinder = 32;
    lp->d_cylinders = lp->d_sectors_per_unit / 32;
    lp->d_rpm = 3600;
    lp->d_interleave = 1;
    lp->d_partition_count = kPartitions;
    lp->d_partitions[0].p_size = lp->d_sectors_per_unit;
    lp->d_partitions[0].p_fs_type = FS_BSDFFS;
    lp->d_partitions[RAW_PART].p_size = lp->d_sectors_per_unit;
}

void reset(unit& u) {
    u.data.clear();
    u.label = {};
    u.opens = 0;
    u.open_flags_last = 0;
    u.reads = u.writes = u.cache_syncs = 0;
    u.log.clear();
    u.logging = false;
    u.fail_read_at = u.fail_write_at = u.fail_cache_syncs = 0;
    u.fail_error = 0;
    u.reads_since_arm = u.writes_since_arm = 0;
    u.wedge_ptype.clear();
}

dev_t make(int major, int u, int part) {
    const uint32_t mn = static_cast<uint32_t>(u * kPartitions + part);
    return (static_cast<dev_t>(major) << 8) | (mn & 0xff) | (static_cast<dev_t>(mn >> 8) << 20);
}

}  // namespace

void attach() {
    // The majors are filled in by the first successful call, and bmajor then keeps later calls
    // from attaching again.
    if (bmajor < 0 && devsw_attach("ramdisk", &rd_bdevsw, &bmajor, &rd_cdevsw, &cmajor) != 0)
        panic("ramdisk: cannot attach");
    for (unit& u : units) reset(u);
}

void load(int un, const std::vector<uint8_t>& image) {
    unit& u = units[un];
    // Logging, the open count and the wedge type are left as they were; attach() is what clears
    // them.
    u.reads = u.writes = u.cache_syncs = 0;
    u.log.clear();
    u.fail_read_at = u.fail_write_at = u.fail_cache_syncs = 0;
    u.data = image;
    // Rounds up and fills with zeros: 513 bytes become 1024.
    u.data.resize((image.size() + DEV_BSIZE - 1) / DEV_BSIZE * DEV_BSIZE);
    write_label(&u);
}

std::vector<uint8_t> crash_image(const std::vector<uint8_t>& base, const std::vector<io>& log, size_t n) {
    std::vector<uint8_t> out = base;
    size_t applied = 0;
    for (const io& w : log) {
        if (!w.write) continue;
        // Counts writes only. With n = 2 the writes numbered 0 and 1 are applied and the third
        // ends the loop; n past the last write applies them all.
        if (applied++ == n) break;
        const size_t off = static_cast<size_t>(w.blkno) * DEV_BSIZE;
        if (off + w.data.size() <= out.size()) std::copy(w.data.begin(), w.data.end(), out.begin() + off);
    }
    return out;
}

void load_size(int un, size_t bytes) { load(un, std::vector<uint8_t>(bytes)); }

dev_t bdev(int u, int part) { return make(bmajor, u, part); }
dev_t cdev(int u, int part) { return make(cmajor, u, part); }

void fail_read(int un, int n, int error) {
    // Restarting the count makes n relative to this call; n = 0 disarms.
    units[un].reads_since_arm = 0;
    units[un].fail_read_at = n;
    units[un].fail_error = error;
}
void fail_cache_syncs(int un, int n, int error) {
    units[un].fail_cache_syncs = n;
    // fail_error is shared by the three kinds of failure, so the error armed last applies to all
    // of them.
    units[un].fail_error = error;
}

void fail_write(int un, int n, int error) {
    units[un].writes_since_arm = 0;
    units[un].fail_write_at = n;
    units[un].fail_error = error;
}

}  // namespace ramdisk
