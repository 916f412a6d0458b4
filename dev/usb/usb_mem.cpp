// DMA memory for host controllers.  Blocks are never given back to the
// system: freed blocks and fragments go to global free lists that every
// bus shares, guarded by usb_blk_lock (adaptive; see usb_mem.h); a freed
// whole block reaches its list through a lock-free stack.

#include "dev/usb/usb_mem.h"

#include <machine/atomic.h>
#include <machine/bus_funcs.h>

#include "dev/usb/usbdivar.h"
#include "lib/libkern/libkern.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/extent.h"
#include "sys/kmem.h"
#include "sys/mutex.h"
#include "sys/once.h"
#include "sys/systm.h"

namespace {

constexpr size_t kPageSize = 4096;

// A free fragment's record lives in its own first bytes.
struct usb_frag_dma {
    // The record exists only while the fragment is free. Its holder may overwrite all of it, and
    // usb_freemem writes the three fields again from the usb_dma_t.
    struct usb_dma_block* block;
    uint32_t offs;
    struct usb_frag_dma* next;
};
// A fragment is USB_MEM_SMALL bytes, so a larger record would run into its neighbour.
static_assert(sizeof(usb_frag_dma) <= USB_MEM_SMALL);

kmutex_t usb_blk_lock;
// Blocks of different DMA tags are mixed here, which is why a search has to compare tags.
struct usb_dma_block* usb_blk_freelist;
// Whole blocks given back, most recent first, all more recent than those
// on usb_blk_freelist: pushed without the lock (a completion frees its
// transfer's buffer on the way to its callback), taken over whole onto the
// list under it.
struct usb_dma_block* volatile usb_blk_returned;
struct usb_frag_dma* usb_frag_freelist;
// Blocks made (whole and fragment blocks), fragment blocks among them, and
// fragments on the free list; under usb_blk_lock.
unsigned usb_blk_nmade, usb_blk_nfragblocks, usb_frag_nfree;

// Lets the allocator be entered before anyone has called usb_mem_init: the lock is made once, by
// whichever caller comes first.
once_t usb_mem_once;
int usb_mem_do_init(void) {
    mutex_init(&usb_blk_lock, MUTEX_DEFAULT, SPL_NONE);
    return 0;
}

// round_up(5000, 4096) is 9095 / 4096 * 4096 = 8192; 0 stays 0.
size_t round_up(size_t n, size_t m) { return (n + m - 1) / m * m; }

// Undoes usb_block_create's steps in reverse order, starting from the last one that succeeded. The
// block record and its segs array are left to the caller.
void free_block_storage(struct usb_dma_block* b, int stage) {
    // stage: 3 loaded, 2 map created, 1 mapped, 0 allocated.
    if (stage >= 3) bus_dmamap_unload(b->tag, b->map);
    if (stage >= 2) bus_dmamap_destroy(b->tag, b->map);
    if (stage >= 1) bus_dmamem_unmap(b->tag, b->kaddr, b->size);
    bus_dmamem_free(b->tag, b->segs, b->nsegs);
}

// A new block, made without sleeping; usb_blk_lock not held, so that the
// platform's allocators run under no USB lock.
usbd_status usb_block_create(bus_dma_tag_t tag, size_t size, size_t align, bool multiseg,
                             struct usb_dma_block** dmap) {
    struct usb_dma_block* b = static_cast<struct usb_dma_block*>(kmem_zalloc(sizeof *b, 0));
    if (b == nullptr) return USBD_NOMEM;
    b->tag = tag;
    b->size = size;
    b->align = align;
    // A block that may be scattered gets one segment for each page, so 12288 bytes allow 3.
    // Otherwise the single segment forces contiguous memory.
    b->nsegs_alloc = multiseg ? (int)((size + kPageSize - 1) / kPageSize) : 1;
    b->segs = static_cast<bus_dma_segment_t*>(kmem_zalloc(sizeof(*b->segs) * (size_t)b->nsegs_alloc, 0));
    if (b->segs == nullptr) {
        kmem_free(b, sizeof *b);
        return USBD_NOMEM;
    }
    // Nothing to undo yet: with -1 the failure path frees only the two kmem allocations.
    int stage = -1;
    if (bus_dmamem_alloc(tag, size, align, 0, b->segs, b->nsegs_alloc, &b->nsegs, BUS_DMA_NOWAIT) != 0) goto fail;
    stage = 0;
    if (bus_dmamem_map(tag, b->segs, b->nsegs, size, &b->kaddr, BUS_DMA_NOWAIT | BUS_DMA_COHERENT) != 0) goto fail;
    stage = 1;
    if (bus_dmamap_create(tag, size, b->nsegs_alloc, size, 0, BUS_DMA_NOWAIT, &b->map) != 0) goto fail;
    stage = 2;
    if (bus_dmamap_load(tag, b->map, b->kaddr, size, nullptr, BUS_DMA_NOWAIT) != 0) goto fail;
    // Counted only after the last step that can fail, so the failure path has no count to take
    // back.
    mutex_enter(&usb_blk_lock);
    usb_blk_nmade++;
    mutex_exit(&usb_blk_lock);
    *dmap = b;
    return USBD_NORMAL_COMPLETION;

fail:
    // A failed load leaves stage at 2, so the map is destroyed but not unloaded. This must come
    // before segs is freed, because bus_dmamem_free reads it.
    if (stage >= 0) free_block_storage(b, stage);
    kmem_free(b->segs, sizeof(*b->segs) * (size_t)b->nsegs_alloc);
    kmem_free(b, sizeof *b);
    return USBD_NOMEM;
}

bool block_fits(const struct usb_dma_block* b, bus_dma_tag_t tag, size_t size, size_t align, bool multiseg) {
    // A block may be larger or more strictly aligned than asked. One made with a single segment
    // suits every caller, but one made with several goes only to a caller that accepts scattered
    // memory.
    return b->tag == tag && b->size >= size && b->align >= align && (b->nsegs_alloc == 1 || multiseg);
}

// usb_blk_lock held.  The returned blocks go in front of the free list in
// the order they came back, so the list stays most recent first.
void usb_block_take_returned() {
    // A cheap look that spares the atomic swap when nothing came back. A block pushed just after
    // it is found by the next call.
    if (usb_blk_returned == nullptr) return;
    // The whole chain is detached in one step and single blocks are never popped, so a pusher's
    // compare-and-swap cannot succeed on a head whose links have gone stale.
    struct usb_dma_block* const r = static_cast<struct usb_dma_block*>(atomic_swap_ptr(&usb_blk_returned, nullptr));
    if (r == nullptr) return;
    // Pairs with the membar_producer in usb_block_freemem, so that the next links followed below
    // are the ones written before each push.
    membar_consumer();
    struct usb_dma_block* b = r;
    while (b->next != nullptr) b = b->next;
    // The detached chain is private by now; its last block is joined to the old list, which may be
    // empty.
    b->next = usb_blk_freelist;
    usb_blk_freelist = r;
}

// The most recent free block that fits.
usbd_status usb_block_allocmem(bus_dma_tag_t tag, size_t size, size_t align, bool multiseg,
                               struct usb_dma_block** dmap) {
    mutex_enter(&usb_blk_lock);
    usb_block_take_returned();
    // pp points at the link that leads to the block, so the head and a middle block are unlinked
    // in the same way.
    for (struct usb_dma_block** pp = &usb_blk_freelist; *pp != nullptr; pp = &(*pp)->next) {
        struct usb_dma_block* b = *pp;
        if (block_fits(b, tag, size, align, multiseg)) {
            *pp = b->next;
            b->next = nullptr;
            mutex_exit(&usb_blk_lock);
            *dmap = b;
            return USBD_NORMAL_COMPLETION;
        }
    }
    // Must be released first: usb_block_create takes the lock itself to count the new block.
    mutex_exit(&usb_blk_lock);
    return usb_block_create(tag, size, align, multiseg, dmap);
}

void usb_block_freemem(struct usb_dma_block* b) {
    // Only a first guess at the head; the compare-and-swap below finds out whether it still holds.
    struct usb_dma_block* head = usb_blk_returned;
    for (;;) {
        // Set again on each round, since a failed attempt means that the head has changed.
        b->next = head;
        // Linked before another CPU's allocation can reach it.
        membar_producer();
        // Returns the value it found. If that is head, b is now on top; if not, the loop tries
        // again with the value found.
        auto* const seen = static_cast<struct usb_dma_block*>(atomic_cas_ptr(&usb_blk_returned, head, b));
        if (seen == head) return;
        head = seen;
    }
}

}  // namespace

void usb_mem_init(void) { (void)RUN_ONCE(&usb_mem_once, usb_mem_do_init); }

usbd_status usb_allocmem(struct usbd_bus* bus, size_t size, size_t align, usb_dma_t* p) {
    return usb_allocmem_flags(bus, size, align, p, 0);
}

usbd_status usb_allocmem_flags(struct usbd_bus* bus, size_t size, size_t align, usb_dma_t* p, int flags) {
    usb_mem_init();
    bus_dma_tag_t tag = bus->ub_dmatag;
    const bool multiseg = (flags & USBMALLOC_MULTISEG) != 0;

    // A fragment is USB_MEM_SMALL bytes at a multiple of that size, so a request beyond either
    // limit gets a whole block.
    if (size > USB_MEM_SMALL || align > USB_MEM_SMALL) {
        if (size == 0) return USBD_INVAL;
        struct usb_dma_block* b;
        usbd_status err = usb_block_allocmem(tag, round_up(size, kPageSize), align, multiseg, &b);
        if (err != USBD_NORMAL_COMPLETION) return err;
        // usb_freemem chooses between the two ways of freeing by this flag.
        b->flags = USB_DMA_FULLBLOCK;
        p->block = b;
        p->offs = 0;
        return USBD_NORMAL_COMPLETION;
    }

    mutex_enter(&usb_blk_lock);
    // The list holds fragments of every bus, so the search skips those whose block has another DMA
    // tag.
    struct usb_frag_dma** fp = &usb_frag_freelist;
    while (*fp != nullptr && (*fp)->block->tag != tag) fp = &(*fp)->next;
    if (*fp == nullptr) {
        // usb_block_allocmem takes the lock itself. Should another CPU add fragments meanwhile,
        // the new ones simply go in front of them.
        mutex_exit(&usb_blk_lock);
        struct usb_dma_block* b;
        // Aligning the block to USB_MEM_SMALL aligns each fragment cut from it, and one segment
        // keeps each fragment contiguous.
        usbd_status err = usb_block_allocmem(tag, USB_MEM_BLOCK, USB_MEM_SMALL, false, &b);
        if (err != USBD_NORMAL_COMPLETION) return err;
        // A reused block may still carry USB_DMA_FULLBLOCK from its last use; left set, freeing
        // one fragment would give away the whole block under the others.
        b->flags = 0;
        mutex_enter(&usb_blk_lock);
        // The block stays cut up from here on: its fragments go back singly to the fragment list
        // and are never joined again.
        usb_blk_nfragblocks++;
        usb_frag_nfree += USB_MEM_BLOCK / USB_MEM_SMALL;
        for (uint32_t i = 0; i < USB_MEM_BLOCK; i += USB_MEM_SMALL) {
            struct usb_frag_dma* f = static_cast<struct usb_frag_dma*>(static_cast<void*>(static_cast<char*>(b->kaddr) + i));
            f->block = b;
            f->offs = i;
            f->next = usb_frag_freelist;
            usb_frag_freelist = f;
        }
        // The first entry was just cut from a block with the right tag, and the lock has been held
        // since, so it cannot have been taken.
        fp = &usb_frag_freelist;
    }
    struct usb_frag_dma* f = *fp;
    p->block = f->block;
    p->offs = f->offs;
    p->block->flags &= ~USB_DMA_RESERVE;
    *fp = f->next;
    usb_frag_nfree--;
    mutex_exit(&usb_blk_lock);
    return USBD_NORMAL_COMPLETION;
}

// Takes only memory from usb_allocmem or usb_allocmem_flags. A reserve block lacks
// USB_DMA_FULLBLOCK and would be treated as a fragment, so it goes to usb_reserve_freem instead.
void usb_freemem(struct usbd_bus*, usb_dma_t* p) {
    if ((p->block->flags & USB_DMA_FULLBLOCK) != 0) {
        usb_block_freemem(p->block);
        return;
    }
    // The fragment's own memory becomes its list record, so neither the holder nor the hardware
    // may still be using it.
    struct usb_frag_dma* f = static_cast<struct usb_frag_dma*>(KERNADDR(p, 0));
    mutex_enter(&usb_blk_lock);
    f->block = p->block;
    f->offs = p->offs;
    f->next = usb_frag_freelist;
    usb_frag_freelist = f;
    usb_frag_nfree++;
    mutex_exit(&usb_blk_lock);
}

struct usb_mem_use usb_mem_in_use(void) {
    usb_mem_init();
    mutex_enter(&usb_blk_lock);
    // Blocks still on the lock-free stack are free too, and would otherwise be counted as in use.
    usb_block_take_returned();
    unsigned nfree = 0;
    for (const struct usb_dma_block* b = usb_blk_freelist; b != nullptr; b = b->next) nfree++;
    // With 10 blocks made, 3 of them cut into fragments and 2 free, 5 whole blocks are in use.
    // Fragments in use are all those ever cut less the free ones.
    const struct usb_mem_use u = {usb_blk_nmade - usb_blk_nfragblocks - nfree,
                                  usb_blk_nfragblocks * (USB_MEM_BLOCK / USB_MEM_SMALL) - usb_frag_nfree};
    mutex_exit(&usb_blk_lock);
    return u;
}

// Turns an offset within the caller's memory into a bus address. In a block of two 4096-byte
// segments, offset 5000 passes the first and lands 904 bytes into the second.
bus_addr_t usb_dmaaddr(const usb_dma_t* dma, unsigned offset) {
    const struct usb_dma_block* b = dma->block;
    bus_size_t off = dma->offs + offset;
    if (b->nsegs == 1) return b->map->dm_segs[0].ds_addr + off;
    for (int i = 0; i < b->map->dm_nsegs; i++) {
        const bus_dma_segment_t* seg = &b->map->dm_segs[i];
        if (off < seg->ds_len) return seg->ds_addr + off;
        off -= seg->ds_len;
    }
    panic("usb_dmaaddr: offset %u past the block", (unsigned)(dma->offs + offset));
}

void usb_syncmem_map(const usb_dma_t* p, bus_addr_t offset, bus_size_t len, int ops) {
    const struct usb_dma_block* b = p->block;
    // The map covers the whole block and is shared by all its fragments, so the fragment's own
    // offset has to be added.
    bus_dmamap_sync(b->tag, b->map, p->offs + offset, len, ops);
}

// ---- The reserve.

int usb_setup_reserve(struct device* dv, struct usb_dma_reserve* rs, bus_dma_tag_t dtag, size_t size) {
    rs->dtag = dtag;
    rs->size = size;
    rs->dv = dv;
    // A null vaddr marks the reserve as unusable, which usb_reserve_allocm checks; it is set
    // before the first step that can fail.
    rs->vaddr = nullptr;
    int nseg;
    // One segment only, so that the single base address in paddr holds for the whole reserve.
    int error = bus_dmamem_alloc(dtag, size, kPageSize, 0, &rs->seg, 1, &nseg, BUS_DMA_NOWAIT);
    if (error != 0) return error;
    error = bus_dmamem_map(dtag, &rs->seg, nseg, size, &rs->vaddr, BUS_DMA_NOWAIT | BUS_DMA_COHERENT);
    if (error != 0) goto freeit;
    error = bus_dmamap_create(dtag, size, 1, size, 0, BUS_DMA_NOWAIT, &rs->map);
    if (error != 0) goto unmap;
    error = bus_dmamap_load(dtag, rs->map, rs->vaddr, size, nullptr, BUS_DMA_NOWAIT);
    if (error != 0) goto destroy;
    rs->paddr = rs->map->dm_segs[0].ds_addr;
    // The extent hands out bus addresses, and its end is inclusive, hence the - 1.
    rs->extent = extent_create(device_xname(dv), rs->paddr, rs->paddr + size - 1, nullptr, 0, 0);
    if (rs->extent == nullptr) {
        rs->vaddr = nullptr;
        return ENOMEM;
    }
    return 0;

destroy:
    // Each label falls through to the next, undoing the completed steps in reverse order.
    bus_dmamap_destroy(dtag, rs->map);
unmap:
    bus_dmamem_unmap(dtag, rs->vaddr, size);
freeit:
    bus_dmamem_free(dtag, &rs->seg, 1);
    rs->vaddr = nullptr;
    return error;
}

usbd_status usb_reserve_allocm(struct usb_dma_reserve* rs, usb_dma_t* dma, uint32_t size) {
    if (rs->vaddr == nullptr || size > USB_MEM_RESERVE) return USBD_NOMEM;
    struct usb_dma_block* b = static_cast<struct usb_dma_block*>(kmem_zalloc(sizeof *b, 0));
    if (b == nullptr) {
        aprint_error_dev(rs->dv, "%s: failed allocating dma block\n", "usb_reserve_allocm");
        return USBD_NOMEM;
    }
    b->segs = static_cast<bus_dma_segment_t*>(kmem_zalloc(sizeof(*b->segs), 0));
    if (b->segs == nullptr) {
        aprint_error_dev(rs->dv, "%s: failed allocating 1 dma segment\n", "usb_reserve_allocm");
        kmem_free(b, sizeof *b);
        return USBD_NOMEM;
    }
    // The reserve is handed out in whole pages, so a request for 100 bytes takes 4096.
    const size_t rsize = round_up(size, kPageSize);
    unsigned long start;
    int error = extent_alloc(rs->extent, rsize, kPageSize, 0, 0 /* no sleeping */, &start);
    if (error != 0) {
        aprint_error_dev(rs->dv, "%s: extent_alloc size %u failed (error %d)\n", "usb_reserve_allocm", (unsigned)rsize,
                         error);
        kmem_free(b->segs, sizeof(*b->segs));
        kmem_free(b, sizeof *b);
        return USBD_NOMEM;
    }
    b->flags = USB_DMA_RESERVE;
    b->align = kPageSize;
    b->size = rsize;
    b->tag = rs->dtag;
    // Map and mapping are borrowed from the reserve, and every piece shares them; kaddr is the
    // start of the reserve, not of this piece.
    b->map = rs->map;
    b->kaddr = rs->vaddr;
    b->nsegs = 1;
    b->nsegs_alloc = 1;
    b->segs[0] = rs->map->dm_segs[0];
    dma->block = b;
    // The extent returned a bus address; less the base it is the piece's offset, for example 8192
    // for the third page.
    dma->offs = (uint32_t)(start - rs->paddr);
    return USBD_NORMAL_COMPLETION;
}

void usb_reserve_freem(struct usb_dma_reserve* rs, usb_dma_t* dma) {
    // b->size is the rounded size given to extent_alloc, so the whole range goes back.
    struct usb_dma_block* b = dma->block;
    (void)extent_free(rs->extent, rs->paddr + dma->offs, b->size, 0);
    // Only the record and its segment copy are freed, since the memory and the map belong to the
    // reserve.
    kmem_free(b->segs, sizeof(*b->segs));
    kmem_free(b, sizeof *b);
    dma->block = nullptr;
}
