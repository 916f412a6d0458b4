// Weak doubles of the disk-record, buffer-queue, label and wedge routines
// the disk driver calls, for its host tests.  Each follows the behaviour
// the driver relies on, no more; the real routines replace them wherever
// they are linked.

#include <deque>
#include <new>
#include <string>

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/bufq.h"
#include "sys/condvar.h"
#include "sys/disk.h"
#include "sys/disklabel.h"
#include "sys/dkwedge.h"
#include "sys/errno.h"
#include "sys/iostat.h"
#include "sys/mutex.h"
#include "sys/systm.h"



extern "C" {

__attribute__((weak)) void iostat_init(void) {}

__attribute__((weak)) void disk_init(struct disk* dk, const char* name, const struct dkdriver* driver) {
    mutex_init(&dk->dk_rawlock, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&dk->dk_openlock, MUTEX_DEFAULT, SPL_NONE);
    dk->dk_labelsector = 1;
    dk->dk_nwedges = 0;
    dk->dk_wedges.lh_first = nullptr;
    dk->dk_blkshift = 0;
    dk->dk_byteshift = 9;
    dk->dk_name = name;
    dk->dk_driver = driver;
}

__attribute__((weak)) void disk_attach(struct disk* dk) {
    dk->dk_label = new disklabel{};
    dk->dk_cpulabel = new disk_machine_label{};
    dk->dk_stats = new iostat_entry{};
    strlcpy(dk->dk_stats->io_name, dk->dk_name, sizeof dk->dk_stats->io_name);
}

__attribute__((weak)) int disk_begindetach(struct disk* dk, int (*lastclose)(struct device*), struct device* self, int flags) {
    mutex_enter(&dk->dk_openlock);
    int rc = 0;
    if (dk->dk_openmask != 0) rc = (flags & DETACH_FORCE) == 0 ? EBUSY : lastclose != nullptr ? lastclose(self) : 0;
    mutex_exit(&dk->dk_openlock);
    return rc;
}

__attribute__((weak)) void disk_detach(struct disk* dk) {
    delete dk->dk_stats;
    delete dk->dk_label;
    delete dk->dk_cpulabel;
    dk->dk_stats = nullptr;
    dk->dk_label = nullptr;
    dk->dk_cpulabel = nullptr;
}

__attribute__((weak)) void disk_destroy(struct disk* dk) {
    mutex_destroy(&dk->dk_openlock);
    mutex_destroy(&dk->dk_rawlock);
}

__attribute__((weak)) void disk_busy(struct disk* dk) { dk->dk_stats->io_busy++; }

__attribute__((weak)) void disk_unbusy(struct disk* dk, long bcount, int read) {
    if (dk->dk_stats->io_busy == 0) panic("iostat_unbusy");
    dk->dk_stats->io_busy--;
    if (bcount > 0) {
        if (read) {
            dk->dk_stats->io_reads++;
            dk->dk_stats->io_bytes_read += static_cast<uint64_t>(bcount);
        } else {
            dk->dk_stats->io_writes++;
            dk->dk_stats->io_bytes_written += static_cast<uint64_t>(bcount);
        }
    }
}

__attribute__((weak)) bool disk_isbusy(struct disk* dk) { return dk->dk_stats->io_busy != 0; }

__attribute__((weak)) void disk_set_info(struct device*, struct disk*, const char*) {}

__attribute__((weak)) int disk_ioctl(struct disk*, u_long, void*, int, struct lwp*) { return EPASSTHROUGH; }

__attribute__((weak)) int bounds_check_with_mediasize(struct buf* bp, int secsize, uint64_t mediasize) {
    if (bp->b_blkno < 0) {
        bp->b_error = EINVAL;
        return 0;
    }
    const int64_t sz = (secsize - 1 + static_cast<int64_t>(bp->b_bcount)) / secsize;
    if (static_cast<uint64_t>(bp->b_blkno + sz) <= mediasize) return 1;
    const int64_t left = static_cast<int64_t>(mediasize) - bp->b_blkno;
    if (left == 0) {
        bp->b_resid = bp->b_bcount;
        return 0;
    }
    if (left < 0) {
        bp->b_error = EINVAL;
        return 0;
    }
    bp->b_bcount = static_cast<int>(left * secsize);
    return 1;
}

__attribute__((weak)) void diskerr(const struct buf* bp, const char* dname, const char* what, int, int blkdone,
                  const struct disklabel*) {
    kern::printf("%s%d%c: %s %sing fsbn %lld", dname, static_cast<int>(DISKUNIT(bp->b_dev)),
           'a' + static_cast<int>(DISKPART(bp->b_dev)), what, (bp->b_flags & B_READ) ? "read" : "writ",
           static_cast<long long>(bp->b_blkno + (blkdone >= 0 ? blkdone : 0)));
}

// Buffer queues: first come, first served.
namespace {
struct fifo {
    std::deque<struct buf*> q;
    std::string name;
};
fifo* fifo_of(struct bufq* bq) { return static_cast<fifo*>(bq->bq_private); }
}  // namespace

__attribute__((weak)) int bufq_alloc(struct bufq** bqp, const char* name, int flags) {
    if (name != nullptr && strcmp(name, "disksort") != 0 && strcmp(name, "fcfs") != 0 &&
        (flags & BUFQ_NAME_EXACT) != 0)
        return ENOENT;
    auto* bq = new bufq{};
    bq->bq_private = new fifo{{}, name != nullptr && strcmp(name, "fcfs") == 0 ? "fcfs" : "disksort"};
    bq->bq_flags = flags;
    *bqp = bq;
    return 0;
}
__attribute__((weak)) void bufq_free(struct bufq* bq) {
    if (!fifo_of(bq)->q.empty()) panic("bufq_free: not empty");
    delete fifo_of(bq);
    delete bq;
}
__attribute__((weak)) void bufq_put(struct bufq* bq, struct buf* bp) { fifo_of(bq)->q.push_back(bp); }
__attribute__((weak)) struct buf* bufq_get(struct bufq* bq) {
    auto& q = fifo_of(bq)->q;
    if (q.empty()) return nullptr;
    struct buf* bp = q.front();
    q.pop_front();
    return bp;
}
__attribute__((weak)) struct buf* bufq_peek(struct bufq* bq) {
    auto& q = fifo_of(bq)->q;
    return q.empty() ? nullptr : q.front();
}
__attribute__((weak)) void bufq_drain(struct bufq* bq) {
    while (struct buf* bp = bufq_get(bq)) {
        bp->b_error = EIO;
        bp->b_resid = bp->b_bcount;
        biodone(bp);
    }
}
__attribute__((weak)) void bufq_move(struct bufq* dst, struct bufq* src) {
    while (struct buf* bp = bufq_get(src)) bufq_put(dst, bp);
}
__attribute__((weak)) const char* bufq_getstrategyname(struct bufq* bq) { return fifo_of(bq)->name.c_str(); }

}  // extern "C"

// The label and wedge routines have C++ linkage.
// Labels: no label on disk, so the caller's default stands.
__attribute__((weak)) const char* readdisklabel(dev_t, void (*)(struct buf*), struct disklabel*, struct disk_machine_label*) {
    return nullptr;
}
__attribute__((weak)) uint16_t dkcksum(const struct disklabel* lp) {
    const auto* w = reinterpret_cast<const uint16_t*>(lp);
    const size_t n = DISKLABEL_SIZE(lp->d_partition_count) / 2;
    uint16_t sum = 0;
    for (size_t i = 0; i < n; i++) sum ^= w[i];
    return sum;
}
__attribute__((weak)) int setdisklabel(struct disklabel* olp, struct disklabel* nlp, unsigned long, struct disk_machine_label*) {
    if (nlp->d_magic != DISKMAGIC || nlp->d_magic2 != DISKMAGIC || dkcksum(nlp) != 0) return EINVAL;
    memcpy(olp, nlp, sizeof *olp);
    return 0;
}
__attribute__((weak)) int writedisklabel(dev_t, void (*)(struct buf*), struct disklabel*, struct disk_machine_label*) {
    return ESRCH;
}
__attribute__((weak)) int bounds_check_with_label(struct disk* dk, struct buf* bp, int) {
    const struct partition* p = &dk->dk_label->d_partitions[DISKPART(bp->b_dev)];
    const int r = bounds_check_with_mediasize(bp, DEV_BSIZE, p->p_size);
    return r == 0 && bp->b_error != 0 ? -1 : r;
}

// Wedges: none found, none made.
__attribute__((weak)) void dkwedge_init(void) {}
__attribute__((weak)) void dkwedge_discover(struct disk*) {}
__attribute__((weak)) int dkwedge_add(struct dkwedge_record*) { return 0; }
__attribute__((weak)) int dkwedge_del(struct dkwedge_record*) { return ESRCH; }
__attribute__((weak)) void dkwedge_delall(struct disk*) {}
__attribute__((weak)) int dkwedge_list(struct disk* pdk, struct dkwedge_listreq* dkwl, struct lwp*) {
    dkwl->wl_nwedges = pdk->dk_nwedges;
    dkwl->wl_ncopied = 0;
    return 0;
}

extern "C" {

// The buffer cache is not linked here: raw buffers need only their locks.
__attribute__((weak)) void buf_init(struct buf* bp) {
    cv_init(&bp->b_busy, "biolock");
    cv_init(&bp->b_done, "biowait");
    bp->b_dev = NODEV;
}
__attribute__((weak)) void buf_destroy(struct buf* bp) {
    cv_destroy(&bp->b_done);
    cv_destroy(&bp->b_busy);
}

}  // extern "C"
