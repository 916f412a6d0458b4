// Test doubles of the disk records, buffer queues and label routines the
// wedge and common-driver tests stand on, as weak definitions.  Where the
// real disk layer is linked into the same program its definitions win, and
// these tests then run over it unchanged.  Nothing here ships.

#include <string.h>

#include <vector>

#include "sys/buf.h"
#include "sys/bufq.h"
#include "sys/disk.h"
#include "sys/disklabel.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/mutex.h"

namespace {

// Keeps just enough disk state in memory for wedge code to run. Attached disks sit in one static
// list that disk_attach appends to, disk_detach removes from and disk_find searches in attach
// order. Buffer queues are plain arrival-order lists hung on bq_private. The bounds checks answer
// 1 when a transfer is to go on and 0 or -1 when it is already settled, with the outcome in
// b_error or b_resid. The labels exist only between disk_attach and disk_detach, so label checks
// need an attached disk.
std::vector<struct disk*>& attached() {
    static std::vector<struct disk*> disks;
    return disks;
}

// Created by bufq_alloc and deleted by bufq_free. The name points at a string literal, never at
// the caller's text, so it stays valid after bufq_alloc returns.
struct fifo {
    std::vector<struct buf*> q;
    const char* name;
};

fifo* fifo_of(struct bufq* bq) { return static_cast<fifo*>(bq->bq_private); }

}  // namespace

extern "C" {

// Sets only the fields below, so callers zero the record first. The name is kept as a pointer and
// must outlive the disk.
__attribute__((weak)) void disk_init(struct disk* dk, const char* name, const struct dkdriver* driver) {
    mutex_init(&dk->dk_rawlock, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&dk->dk_openlock, MUTEX_DEFAULT, SPL_NONE);
    dk->dk_labelsector = 1;
    dk->dk_nwedges = 0;
    dk->dk_wedges.lh_first = nullptr;
    // These two match disk_blocksize(dk, 512): a shift of 0 from 512-byte blocks and 9 from bytes.
    dk->dk_blkshift = 0;
    dk->dk_byteshift = 9;
    dk->dk_name = name;
    dk->dk_driver = driver;
}

__attribute__((weak)) void disk_attach(struct disk* dk) {
    dk->dk_label = static_cast<struct disklabel*>(kmem_zalloc(sizeof(struct disklabel), KM_SLEEPOK));
    dk->dk_cpulabel = static_cast<struct disk_machine_label*>(kmem_zalloc(sizeof(struct disk_machine_label), KM_SLEEPOK));
    attached().push_back(dk);
}

__attribute__((weak)) void disk_detach(struct disk* dk) {
    auto& v = attached();
    for (auto it = v.begin(); it != v.end(); ++it)
        if (*it == dk) {
            // The erase invalidates the iterator, so the loop must stop here.
            v.erase(it);
            break;
        }
    kmem_free(dk->dk_label, sizeof(struct disklabel));
    kmem_free(dk->dk_cpulabel, sizeof(struct disk_machine_label));
    dk->dk_label = nullptr;
    dk->dk_cpulabel = nullptr;
}

__attribute__((weak)) void disk_destroy(struct disk* dk) {
    mutex_destroy(&dk->dk_openlock);
    mutex_destroy(&dk->dk_rawlock);
}

__attribute__((weak)) void disk_busy(struct disk*) {}
__attribute__((weak)) void disk_unbusy(struct disk*, long, int) {}

// The size must be a power of two of at least 512. For 4096 the shifts become 3 (4096 / 512 = 8)
// and 12.
__attribute__((weak)) void disk_blocksize(struct disk* dk, int blocksize) {
    dk->dk_blkshift = __builtin_ctz(static_cast<unsigned>(blocksize) / 512);
    dk->dk_byteshift = __builtin_ctz(static_cast<unsigned>(blocksize));
}

__attribute__((weak)) struct disk* disk_find(const char* name) {
    for (struct disk* dk : attached())
        if (strcmp(dk->dk_name, name) == 0) return dk;
    return nullptr;
}

__attribute__((weak)) void disk_set_info(struct device*, struct disk* dk, const char*) {
    if (dk->dk_geom.sector_size == 0) dk->dk_geom.sector_size = 512;
}

// The same -4 that dkwedge_ioctl gives for a request it does not handle.
__attribute__((weak)) int disk_ioctl(struct disk*, u_long, void*, int, struct lwp*) { return -4; }

__attribute__((weak)) int bounds_check_with_mediasize(struct buf* bp, int secsize, uint64_t mediasize) {
    if (bp->b_blkno < 0) {
        bp->b_error = EINVAL;
        return 0;
    }
    // Rounds up to whole sectors: 513 bytes at 512 per sector count as 2.
    const int64_t sz = (secsize - 1 + static_cast<int64_t>(bp->b_bcount)) / secsize;
    if (static_cast<uint64_t>(bp->b_blkno + sz) <= mediasize) return 1;
    const int64_t left = static_cast<int64_t>(mediasize) - bp->b_blkno;
    // Starting exactly at the end is no error: nothing moves and the whole count is left over.
    if (left == 0) {
        bp->b_resid = bp->b_bcount;
        return 0;
    }
    if (left < 0) {
        bp->b_error = EINVAL;
        return 0;
    }
    // Cuts the request to what fits: block 7 of 8 with 1024 bytes leaves one sector, so 512 bytes.
    bp->b_bcount = static_cast<int>(left * secsize);
    return 1;
}

__attribute__((weak)) int bufq_alloc(struct bufq** bqp, const char* name, int flags) {
    const char* chosen = "disksort";
    if (name != nullptr) {
        if (strcmp(name, "fcfs") == 0 || strcmp(name, "disksort") == 0)
            chosen = strcmp(name, "fcfs") == 0 ? "fcfs" : "disksort";
        else if (flags & BUFQ_NAME_EXACT)
            return ENOENT;
    }
    auto* bq = static_cast<struct bufq*>(kmem_zalloc(sizeof(struct bufq), KM_SLEEPOK));
    bq->bq_private = new fifo{{}, chosen};
    bq->bq_flags = flags;
    *bqp = bq;
    return 0;
}

__attribute__((weak)) void bufq_free(struct bufq* bq) {
    // The list goes first because it is reached through bq. Buffers still queued are not completed
    // here.
    delete fifo_of(bq);
    kmem_free(bq, sizeof *bq);
}

__attribute__((weak)) void bufq_put(struct bufq* bq, struct buf* bp) { fifo_of(bq)->q.push_back(bp); }

__attribute__((weak)) struct buf* bufq_peek(struct bufq* bq) {
    auto& q = fifo_of(bq)->q;
    return q.empty() ? nullptr : q.front();
}

__attribute__((weak)) struct buf* bufq_get(struct bufq* bq) {
    auto& q = fifo_of(bq)->q;
    // The null answer for an empty queue is what ends the loop in bufq_move.
    if (q.empty()) return nullptr;
    struct buf* bp = q.front();
    q.erase(q.begin());
    return bp;
}

__attribute__((weak)) void bufq_move(struct bufq* dst, struct bufq* src) {
    while (struct buf* bp = bufq_get(src)) bufq_put(dst, bp);
}

__attribute__((weak)) const char* bufq_getstrategyname(struct bufq* bq) { return fifo_of(bq)->name; }

}  // extern "C"

__attribute__((weak)) uint16_t dkcksum(const struct disklabel* lp) {
    const auto* w = reinterpret_cast<const uint16_t*>(lp);
    const size_t n = DISKLABEL_SIZE(lp->d_partition_count) / 2;
    uint16_t sum = 0;
    // The stored checksum word is part of the range, so a consistent label folds to 0, which
    // setdisklabel tests.
    for (size_t i = 0; i < n; i++) sum ^= w[i];
    return sum;
}

// Reads sector 1 (LABELSECTOR) and takes a label found at its start.
__attribute__((weak)) const char* readdisklabel(dev_t dev, void (*strat)(struct buf*), struct disklabel* lp,
                                                struct disk_machine_label*) {
    static uint8_t sector[512];
    struct buf* bp = getiobuf(nullptr, true);
    bp->b_dev = dev;
    bp->b_blkno = LABELSECTOR;
    bp->b_bcount = 512;
    bp->b_data = sector;
    bp->b_flags = B_READ;
    (*strat)(bp);
    const int error = biowait(bp);
    putiobuf(bp);
    if (error != 0) return "I/O error";
    struct disklabel found;
    memcpy(&found, sector, sizeof found < 512 ? sizeof found : 512);
    // The caller's label is written only after both magic numbers match; success is a null return,
    // failure a message.
    if (found.d_magic != DISKMAGIC || found.d_magic2 != DISKMAGIC) return "no disk label";
    *lp = found;
    return nullptr;
}

__attribute__((weak)) int setdisklabel(struct disklabel* olp, struct disklabel* nlp, unsigned long,
                                       struct disk_machine_label*) {
    if (nlp->d_magic != DISKMAGIC || nlp->d_magic2 != DISKMAGIC || dkcksum(nlp) != 0) return EINVAL;
    *olp = *nlp;
    return 0;
}

__attribute__((weak)) int writedisklabel(dev_t, void (*)(struct buf*), struct disklabel*,
                                         struct disk_machine_label*) {
    return ESRCH;
}

__attribute__((weak)) int bounds_check_with_label(struct disk* dk, struct buf* bp, int) {
    const struct partition* pp = &dk->dk_label->d_partitions[DISKPART(bp->b_dev)];
    const int r = bounds_check_with_mediasize(bp, DEV_BSIZE, pp->p_size);
    // Separates the two meanings of 0: a refused request becomes -1, while one at the partition's
    // very end keeps 0.
    return r == 0 && bp->b_error != 0 ? -1 : r;
}
