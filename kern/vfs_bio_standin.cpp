// Stand-ins for the buffer cache (sys/buf.h) and the VM system's wiring
// of user ranges (uvm/uvm_extern.h), for raw I/O and paging completions
// until they exist; weak.

#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/systm.h"
#include "uvm/uvm_extern.h"

namespace {
// Marks the buffers getiobuf made, the only ones putiobuf frees (paging
// completions hand back buffers of their callers').
constexpr int kStandinIobuf = 0x40000000;
}  // namespace

extern "C" {
// stand-in: buffer cache.  Buffers straight from kmem, no cache behind
// them.
__attribute__((weak)) kmutex_t bufcache_lock;

__attribute__((weak)) struct buf* getiobuf(struct vnode*, bool waitok) {
    auto* bp = static_cast<struct buf*>(kmem_zalloc(sizeof(struct buf), waitok ? KM_SLEEPOK : KM_NONBLOCK));
    if (bp == nullptr) return nullptr;
    cv_init(&bp->b_busy, "biolock");
    bp->b_cflags = kStandinIobuf;
    return bp;
}

__attribute__((weak)) void putiobuf(struct buf* bp) {
    if ((bp->b_cflags & kStandinIobuf) == 0) return;
    cv_destroy(&bp->b_busy);
    kmem_free(bp, sizeof *bp);
}

__attribute__((weak)) int bbusy(struct buf* bp, bool, int, kmutex_t*) {
    if ((bp->b_cflags & BC_BUSY) != 0) {
        bp->b_cflags |= BC_WANTED;
        cv_wait(&bp->b_busy, &bufcache_lock);
        return EPASSTHROUGH;
    }
    bp->b_cflags |= BC_BUSY;
    return 0;
}

__attribute__((weak)) void biodone(struct buf* bp) {
    if (bp->b_iodone != nullptr) bp->b_iodone(bp);
}


// Without a cache there is nothing to give back.
__attribute__((weak)) int buf_drain(int) { return 0; }

// stand-in: VM system (wiring).  Nothing pages out yet: every page
// counts as wired.
__attribute__((weak)) int uvm_vslock(struct vmspace*, void*, size_t, vm_prot_t) { return 0; }
__attribute__((weak)) void uvm_vsunlock(struct vmspace*, void*, size_t) {}
}
