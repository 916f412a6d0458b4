// The tests' RAM block driver (vfs/tests/ramblk.h).

#include "vfs/tests/ramblk.h"

#include <machine/cpu.h>

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "sys/uio.h"

namespace ramblk {

// Static storage starts zeroed, so a null data pointer tells attach that the unit has no memory
// yet.
unit units[kUnits];
// Negative means not attached yet. attach tests bmajor for this and passes both addresses to
// devsw_attach, and bdev and cdev build their numbers from the results.
int bmajor = -1, cmajor = -1;

namespace {

kmutex_t held_lock;  // every unit's held[] and nheld

// Puts the split minor together again: bits 0-7 of dev are its low byte, and bits 20-31 move down
// to bits 8-19. Minor 300 (0x12c) is stored as 0x2c plus 1 << 20, comes back as 300, and gives
// unit 300 / 8 = 37, which lookup turns down.
int unit_of(dev_t dev) {
    const uint32_t m = static_cast<uint32_t>((dev & 0xff) | ((dev >> 12) & 0xfff00));
    return static_cast<int>(m / kPartitions);
}
// The low byte is enough, because the minor's higher bits add multiples of 256, which 8 divides.
int part_of(dev_t dev) { return static_cast<int>((dev & 0xff) % kPartitions); }

unit* lookup(dev_t dev) {
    const int u = unit_of(dev);
    return u < kUnits ? &units[u] : nullptr;
}

// The call is counted before the injected error is looked at, so a refused open shows in
// open_calls but not in opens.
int ramblk_open(dev_t dev, int, int, struct lwp*) {
    unit* u = lookup(dev);
    if (u == nullptr) return ENXIO;
    u->open_calls++;
    if (u->open_error != 0) return u->open_error;
    u->opens[part_of(dev)]++;
    return 0;
}

// opens falls without a check, so a test sees a negative count if a partition is closed more often
// than it was opened.
int ramblk_close(dev_t dev, int flags, int, struct lwp*) {
    unit* u = lookup(dev);
    if (u == nullptr) return ENXIO;
    u->close_calls++;
    u->last_close_flags = flags;
    u->opens[part_of(dev)]--;
    return 0;
}

// Moves the bytes; the partition bounds the transfer.  A request that
// starts at the partition's end moves nothing, beyond it fails.
void transfer(unit* u, const struct partition* pp, struct buf* bp) {
    u->strategy_calls++;
    u->last_bcount = bp->b_bcount;
    if (bp->b_flags & B_READ) u->reads++;
    else u->writes++;
    // Start from "nothing moved", so that each early return below leaves the full count as the
    // residual.
    bp->b_resid = bp->b_bcount;
    // An injected failure is used up by this request, which has already been counted as a read or
    // a write.
    if (u->fail_next != 0) {
        bp->b_error = u->fail_next;
        u->fail_next = 0;
        return;
    }
    const int64_t psize = pp->p_size;
    if (bp->b_blkno < 0 || bp->b_blkno > psize) {
        bp->b_error = EINVAL;
        return;
    }
    size_t n = static_cast<size_t>(bp->b_bcount);
    // The space left in the partition, in bytes. In 'a', with 1008 sectors, a 2048-byte request at
    // block 1006 has room for 1024, so 1024 bytes move and b_resid ends as 1024 without an error.
    const size_t room = static_cast<size_t>(psize - bp->b_blkno) * DEV_BSIZE;
    if (n > room) n = room;
    // Block numbers count from the partition's start and the memory from the disk's: block 0 of
    // 'a' is byte 16 * 512 = 8192.
    const size_t off = (static_cast<size_t>(pp->p_offset) + static_cast<size_t>(bp->b_blkno)) * DEV_BSIZE;
    // A partition a test set past the unit's memory must fail, not read
    // whatever lies beyond it.
    if (off + n > kUnitBytes) {
        bp->b_error = EINVAL;
        return;
    }
    if (bp->b_flags & B_READ) memcpy(bp->b_data, u->data + off, n);
    else memcpy(u->data + off, bp->b_data, n);
    bp->b_resid = bp->b_bcount - static_cast<int>(n);
}

// The bytes move here in both modes; interrupt mode delays just the biodone. A held write can
// therefore be seen in the unit's data before complete_held runs. After biodone the buffer may
// belong to someone else, so bp is not touched again.
void ramblk_strategy(struct buf* bp) {
    unit* u = lookup(bp->b_dev);
    if (u == nullptr) {
        bp->b_error = ENXIO;
        bp->b_resid = bp->b_bcount;
        biodone(bp);
        return;
    }
    transfer(u, &u->label.d_partitions[part_of(bp->b_dev)], bp);
    if (u->mode == completion::now) {
        biodone(bp);
        return;
    }
    mutex_enter(&held_lock);
    if (u->nheld == kMaxHeld) panic("ramblk: too many requests held");
    u->held[u->nheld++] = bp;
    mutex_exit(&held_lock);
}

// Hands out pointers into the unit's own label, not copies, so a later set_fs shows through them.
int ramblk_ioctl(dev_t dev, unsigned long cmd, void* data, int, struct lwp*) {
    unit* u = lookup(dev);
    if (u == nullptr) return ENXIO;
    u->ioctl_calls++;
    if (cmd != DIOC_PARTINFO) return ENOTTY;
    auto* pi = static_cast<struct partinfo*>(data);
    pi->disklab = &u->label;
    pi->part = &u->label.d_partitions[part_of(dev)];
    return 0;
}

// The size is in sectors; -1 stands for a unit that does not exist.
int ramblk_psize(dev_t dev) {
    unit* u = lookup(dev);
    return u == nullptr ? -1 : static_cast<int>(u->label.d_partitions[part_of(dev)].p_size);
}

// The raw side: straight copies between the user's transfer and the disk.
int ramblk_rw(dev_t dev, struct uio* uio) {
    unit* u = lookup(dev);
    if (u == nullptr) return ENXIO;
    const struct partition* pp = &u->label.d_partitions[part_of(dev)];
    const int64_t end = static_cast<int64_t>(pp->p_size) * DEV_BSIZE;
    if (uio->uio_offset < 0 || uio->uio_offset > end) return EINVAL;
    size_t n = uio->uio_resid;
    // Clip at the partition's end. An offset exactly at the end leaves n = 0, which a reader sees
    // as end of file.
    if (static_cast<int64_t>(n) > end - uio->uio_offset) n = static_cast<size_t>(end - uio->uio_offset);
    // One function serves read and write because the uio itself carries the direction for uiomove.
    return uiomove(u->data + static_cast<size_t>(pp->p_offset) * DEV_BSIZE + uio->uio_offset, n, uio);
}
int ramblk_read(dev_t dev, struct uio* uio, int) { return ramblk_rw(dev, uio); }
int ramblk_write(dev_t dev, struct uio* uio, int) { return ramblk_rw(dev, uio); }

// Both switches share open, close and ioctl, so the block and the character device of a unit add
// to the same counters.
const struct bdevsw ramblk_bdevsw = {
    ramblk_open, ramblk_close, ramblk_strategy, ramblk_ioctl, nullptr, ramblk_psize, nullptr, DEVSW_DISK,
};
const struct cdevsw ramblk_cdevsw = {
    ramblk_open, ramblk_close, ramblk_read, ramblk_write, ramblk_ioctl, nullptr, nullptr, nullptr,
    nullptr,     nullptr,      nullptr,    DEVSW_DISK,
};

void write_label(unit* u) {
    struct disklabel* lp = &u->label;
    memset(lp, 0, sizeof *lp);
    lp->d_magic = lp->d_magic2 = DISKMAGIC;
    // Seven bytes: the six letters and the terminating NUL.
    memcpy(lp->d_type_name, "ramblk", 7);
    lp->d_sector_size = DEV_BSIZE;
    // 524288 / 512 = 1024 sectors, which at 32 per cylinder makes 32 cylinders below.
    lp->d_sectors_per_unit = kUnitBytes / DEV_BSIZE;
    lp->d_sectors_per_track = 32;
    lp->d_tracks_per_cylinder = 1;
    lp->d_sectors_per_cylinder = 32;
    lp->d_cylinders = lp->d_sectors_per_unit / 32;
    lp->d_rpm = 3600;
    lp->d_interleave = 1;
    lp->d_partition_count = kPartitions;
    // 'a' covers sectors 16 to 1023, 1008 in all. The raw partition keeps offset 0 from the
    // memset, and the partitions not set here keep size 0.
    lp->d_partitions[0].p_offset = kLabelSectors;
    lp->d_partitions[0].p_size = lp->d_sectors_per_unit - kLabelSectors;
    lp->d_partitions[RAW_PART].p_size = lp->d_sectors_per_unit;
}

}  // namespace

// Complete held requests before calling this again: the reset clears nheld, and a request still
// queued would then never get its biodone.
void attach() {
    if (bmajor < 0) {
        mutex_init(&held_lock, MUTEX_DEFAULT, SPL_NONE);
        if (devsw_attach("ramblk", &ramblk_bdevsw, &bmajor, &ramblk_cdevsw, &cmajor) != 0)
            panic("ramblk: cannot attach");
    }
    for (unit& u : units) {
        // The memset below wipes the whole record, so the memory's address is carried across it
        // and the block is allocated just once per unit.
        uint8_t* const data = u.data;
        memset(&u, 0, sizeof u);
        u.data = data != nullptr ? data : static_cast<uint8_t*>(kmem_alloc(kUnitBytes, KM_SLEEPOK));
        memset(u.data, 0, kUnitBytes);
        u.mode = completion::now;
        write_label(&u);
    }
}

// The inverse of unit_of and part_of: the major goes to bit 8 and up, the minor's low byte to bits
// 0-7 and the rest to bit 20 and up. Unit 1, partition 2 is minor 10.
static dev_t make(int major, int u, int part) {
    const uint32_t mn = static_cast<uint32_t>(u * kPartitions + part);
    return (static_cast<dev_t>(major) << 8) | (mn & 0xff) | (static_cast<dev_t>(mn >> 8) << 20);
}
dev_t bdev(int u, int part) { return make(bmajor, u, part); }
dev_t cdev(int u, int part) { return make(cmajor, u, part); }

int complete_held(int un) {
    unit& u = units[un];
    int n = 0;
    for (;;) {
        mutex_enter(&held_lock);
        if (u.nheld == 0) {
            mutex_exit(&held_lock);
            return n;
        }
        struct buf* bp = u.held[0];
        u.nheld--;
        // Close the gap from the front, so that requests finish in the order they came.
        for (int i = 0; i < u.nheld; i++) u.held[i] = u.held[i + 1];
        // Drop the lock before biodone, since a new request started meanwhile needs it to enter
        // held[]. The loop looks at nheld afresh each time and completes such a request too.
        mutex_exit(&held_lock);
        // As a disk controller's interrupt handler would.
        curcpu()->ci_intr_depth = curcpu()->ci_intr_depth + 1;
        biodone(bp);
        curcpu()->ci_intr_depth = curcpu()->ci_intr_depth - 1;
        n++;
    }
}

// Call this after attach, which writes the labels anew and so clears these fields.
void set_fs(int u, int part, uint8_t fstype, uint32_t frag_size, uint8_t frags_per_block) {
    struct partition* pp = &units[u].label.d_partitions[part];
    pp->p_fs_type = fstype;
    pp->p_frag_size = frag_size;
    pp->p_frags_per_block = frags_per_block;
}

}  // namespace ramblk
