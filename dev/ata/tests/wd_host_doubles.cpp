// Weak doubles of the label and wedge routines the disk driver calls, for
// its host tests (the disk records and buffer queues are the real ones).
// Each follows the behaviour the driver relies on, no more; the real
// routines replace them wherever they are linked.

#include <new>

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/condvar.h"
#include "sys/disk.h"
#include "sys/disklabel.h"
#include "sys/dkwedge.h"
#include "sys/errno.h"
#include "sys/systm.h"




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
