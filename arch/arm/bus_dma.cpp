// Bus DMA: maps of bus-address segments over buffers, the cache work
// around each transfer (the SA-110's caches do not see device
// transfers), bounce buffers for memory outside a tag's ranges, and DMA
// memory.  No locks: a map belongs to one driver, which serialises its
// use.  Nothing sleeps with BUS_DMA_NOWAIT.

#include <machine/cpufunc.h>
#include <machine/param.h>

#include "arch/arm/bus_md.h"
#include "lib/libkern/libkern.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "uvm/uvm_page.h"

namespace {

// Turns buffers into lists of bus segments and keeps caches and memory in step around transfers.
// The load functions split a buffer into physical chunks, which load_paddr translates and merges
// into the map; if that fails and the map has a cookie, load_bounced loads a reachable bounce
// buffer instead. _bus_dmamap_sync then does the cache work before a transfer and, for bounced
// maps, the copies on either side of it. The map's flags and buffer type, set by the load, decide
// what sync does, so a map must be loaded before it is synced and stay valid until unload.
constexpr uint32_t kCoherent = _BUS_DMAMAP_COHERENT;
constexpr paddr_t kWriteCombine = 0x40000000;  // arm32_mmap_flags' write-combining bit

// A whole number of pages stays as it is, 0 included; 0x1001 becomes 0x2000.
inline bus_size_t round_pg(bus_size_t x) { return (x + PAGE_MASK) & ~static_cast<bus_size_t>(PAGE_MASK); }
inline bus_size_t trunc_pg(bus_size_t x) { return x & ~static_cast<bus_size_t>(PAGE_MASK); }
inline int km_flags(int flags) { return (flags & BUS_DMA_NOWAIT) != 0 ? KM_NONBLOCK : KM_SLEEPOK; }

// The segments sit right behind the map in one allocation. free_map works the size out again from
// map_segcnt, so that field must keep its value from creation.
size_t map_bytes(int nsegs) { return sizeof(struct arm32_bus_dmamap) + nsegs * sizeof(bus_dma_segment_t); }
size_t cookie_bytes(int nsegs) { return sizeof(struct bus_dma_bounce) + nsegs * sizeof(bus_dma_segment_t); }

const struct arm32_dma_range* paddr_range(bus_dma_tag_t t, paddr_t pa) {
    for (int i = 0; i < t->dt_nranges; i++) {
        const struct arm32_dma_range* dr = &t->dt_ranges[i];
        // Subtracting avoids the end address, which can wrap: a range at 0xf0000000 of 0x10000000
        // bytes would end at 0 in 32 bits. An empty range matches nothing.
        if (dr->rng_phys <= pa && pa - dr->rng_phys < dr->rng_len) return dr;
    }
    return nullptr;
}

// The way back from bus_address. The addresses come from segments built with the same tag, so one
// outside its ranges means a damaged map, and it panics.
paddr_t busaddr_to_paddr(bus_dma_tag_t t, bus_addr_t a) {
    if (t->dt_ranges == nullptr) return a;
    for (int i = 0; i < t->dt_nranges; i++) {
        const struct arm32_dma_range* dr = &t->dt_ranges[i];
        if (dr->rng_bus <= a && a - dr->rng_bus < dr->rng_len) return a - dr->rng_bus + dr->rng_phys;
    }
    panic("%s: curaddr %#lx not in range", "_bus_dma_busaddr_to_paddr", static_cast<u_long>(a));
}

// The bus address of pa through the tag's ranges (pa itself without
// any), adding a coherent range's flag to sflags; false outside them.
inline bool bus_address(bus_dma_tag_t t, paddr_t pa, bus_addr_t* addr, uint32_t* sflags) {
    *addr = pa;
    if (t->dt_ranges == nullptr) return true;
    const struct arm32_dma_range* dr = paddr_range(t, pa);
    // The caller turns this into EINVAL, which is how a load finds out that it has to bounce.
    if (dr == nullptr) return false;
    *addr = pa - dr->rng_phys + dr->rng_bus;
    *sflags |= dr->rng_flags & _BUS_DMA_RANGE_COHERENT;
    return true;
}

// Enters [pa, pa + size) into the map's segments.
int load_paddr(bus_dma_tag_t t, bus_dmamap_t map, paddr_t pa, bus_size_t size, bool coherent) {
    uint32_t sflags = coherent ? kCoherent : 0;
    int nseg = map->map_nsegs;
    // The common load, a chunk within a page into an empty map, is one
    // segment unless it crosses the boundary or exceeds the segment size:
    // the loop's merge tests have nothing to do for it.
    if (nseg == 0 && map->map_segcnt > 0 && size != 0 && size <= map->map_maxsegsz) {
        bus_addr_t curaddr;
        if (!bus_address(t, pa, &curaddr, &sflags)) return EINVAL;
        const bus_size_t boundary = map->map_boundary;
        // The exclusive or of the first and last byte address has a bit at or above the boundary
        // only if the chunk crosses it. With boundary 0x10000, 0x1fff0 and 0x20 bytes give 0x1fff0
        // ^ 0x2000f = 0x3ffff, so the loop must split it. The boundary has to be a power of two.
        if (boundary == 0 || ((curaddr ^ (curaddr + size - 1)) & ~(boundary - 1)) == 0) {
            bus_dma_segment_t* seg = &map->map_segs[0];
            seg->seg_addr = curaddr;
            seg->seg_len = size;
            seg->seg_flags = sflags & kCoherent;
            map->map_nsegs = 1;
            // The load functions set the map's coherent flag up front; the first chunk that is not
            // coherent takes it away.
            if ((sflags & kCoherent) == 0) map->map_flags &= ~static_cast<int>(kCoherent);
            return 0;
        }
        // bus_address may have added the range's flag; the loop translates the chunk anew and
        // starts from the caller's value.
        sflags = coherent ? kCoherent : 0;
    }
    bus_dma_segment_t* const segs = map->map_segs;
    // Picks up where the previous chunk ended, so that physically adjoining pages can share a
    // segment. The odd value is not compared, as an empty map has no last segment.
    bus_addr_t lastaddr = nseg > 0 ? segs[nseg - 1].seg_addr + segs[nseg - 1].seg_len : 0xdead;
    const bus_size_t boundary = map->map_boundary;
    const bus_addr_t bmask = ~(boundary - 1);

    while (size > 0) {
        bus_addr_t curaddr;
        if (!bus_address(t, pa, &curaddr, &sflags)) return EINVAL;
        bus_size_t sgsize = size;
        if (boundary != 0) {
            // The next boundary above curaddr: with boundary 0x10000 and curaddr 0x1fff0 it is
            // 0x20000, so this piece gets at most 0x10 bytes.
            const bus_addr_t baddr = (curaddr + boundary) & bmask;
            if (sgsize > baddr - curaddr) sgsize = baddr - curaddr;
        }
        // A device takes no segment longer than the map was made for.
        if (sgsize > map->map_maxsegsz) sgsize = map->map_maxsegsz;

        bus_dma_segment_t* last = nseg > 0 ? &segs[nseg - 1] : nullptr;
        // A piece joins the last segment only if it follows on the bus, the sum stays within the
        // segment limit, both are equally coherent and both lie in the same boundary window.
        if (last != nullptr && curaddr == lastaddr && last->seg_len + sgsize <= map->map_maxsegsz &&
            (last->seg_flags & kCoherent) == (sflags & kCoherent) &&
            (boundary == 0 || (last->seg_addr & bmask) == (curaddr & bmask))) {
            last->seg_len += sgsize;
        } else {
            // The segments entered so far stay in the map, but map_mapsize is still 0 then, so the
            // map does not count as loaded.
            if (nseg >= map->map_segcnt) {
                map->map_nsegs = nseg;
                return EFBIG;
            }
            segs[nseg].seg_addr = curaddr;
            segs[nseg].seg_len = sgsize;
            segs[nseg].seg_flags = sflags & kCoherent;
            nseg++;
        }
        lastaddr = curaddr + sgsize;
        pa += sgsize;
        size -= sgsize;
    }
    map->map_nsegs = nseg;
    // Coherent only while every chunk was; the creation flags stay.
    if ((sflags & kCoherent) == 0) map->map_flags &= ~static_cast<int>(kCoherent);
    return 0;
}

// Enters a virtual buffer of address space vm (kernel: the kernel's),
// page by page.
int load_buffer(bus_dma_tag_t t, bus_dmamap_t map, void* buf, bus_size_t buflen, struct vmspace* vm, bool kernel) {
    vaddr_t va = reinterpret_cast<vaddr_t>(buf);
    while (buflen > 0) {
        paddr_t pa = 0;
        bool uncached = false;
        if (kernel ? !bus_md::kernel_pa(va, &pa, &uncached) : !bus_md::user_pa(vm, va, &pa)) return EFAULT;
        // Neighbouring virtual pages can lie anywhere in physical memory, so no chunk passes a
        // page end. With 4 KB pages, 0x300 bytes at 0x1f00 become 0x100 and 0x200.
        bus_size_t sgsize = PAGE_SIZE - (va & PAGE_MASK);
        if (sgsize > buflen) sgsize = buflen;
        // Memory mapped uncached in the kernel needs no cache work and counts as coherent; user
        // memory is treated as cached.
        const int error = load_paddr(t, map, pa, sgsize, kernel && uncached);
        if (error != 0) return error;
        va += sgsize;
        buflen -= sgsize;
    }
    return 0;
}

// With a size of 0, a sync of any length but 0 panics until the next load succeeds.
void empty_map(bus_dmamap_t map) {
    map->map_mapsize = 0;
    map->map_nsegs = 0;
    map->map_buftype = _BUS_DMA_BUFTYPE_INVALID;
}

// A new load ends the previous bounced one.
void end_bounce(bus_dmamap_t map) {
    if (map->map_cookie != nullptr) map->map_cookie->bb_flags &= ~_BUS_DMA_IS_BOUNCING;
    map->map_flags &= ~_BUS_DMAMAP_IS_BOUNCING;
}

// Gets the memory through the tag, and so within its ranges, then maps it into the kernel.
// _BUS_DMA_HAS_BOUNCE is set only when both steps worked; a failure undoes the first step and
// leaves the cookie as if nothing had been tried.
int alloc_bouncebuf(bus_dma_tag_t t, bus_dmamap_t map, bus_size_t size, int flags) {
    struct bus_dma_bounce* cookie = map->map_cookie;
    cookie->bb_buflen = round_pg(size);
    int error = _bus_dmamem_alloc(t, cookie->bb_buflen, PAGE_SIZE, map->map_boundary, cookie->bb_segs,
                                  map->map_segcnt, &cookie->bb_nsegs, flags);
    if (error == 0) {
        error = _bus_dmamem_map(t, cookie->bb_segs, cookie->bb_nsegs, cookie->bb_buflen, &cookie->bb_buf, flags);
        if (error != 0)
            _bus_dmamem_free(t, cookie->bb_segs, cookie->bb_nsegs);
        else
            cookie->bb_flags |= _BUS_DMA_HAS_BOUNCE;
    }
    if (error != 0) {
        cookie->bb_buflen = 0;
        cookie->bb_nsegs = 0;
    }
    return error;
}

void free_bouncebuf(bus_dma_tag_t t, bus_dmamap_t map) {
    struct bus_dma_bounce* cookie = map->map_cookie;
    // Makes the call harmless for a cookie whose buffer was not obtained, as on the error path of
    // _bus_dmamap_create.
    if ((cookie->bb_flags & _BUS_DMA_HAS_BOUNCE) == 0) return;
    // The mapping goes before the pages, which may have a new owner as soon as they are freed.
    _bus_dmamem_unmap(t, cookie->bb_buf, cookie->bb_buflen);
    _bus_dmamem_free(t, cookie->bb_segs, cookie->bb_nsegs);
    cookie->bb_flags &= ~_BUS_DMA_HAS_BOUNCE;
    cookie->bb_buf = nullptr;
    cookie->bb_buflen = 0;
    cookie->bb_nsegs = 0;
}

void free_map(bus_dmamap_t map) {
    if (map->map_cookie != nullptr) kmem_free(map->map_cookie, cookie_bytes(map->map_segcnt));
    kmem_free(map, map_bytes(map->map_segcnt));
}

// Loads the map's bounce buffer in place of the caller's buffer.
int load_bounced(bus_dma_tag_t t, bus_dmamap_t map, void* buf, bus_size_t buflen, int buftype, int flags) {
    struct bus_dma_bounce* cookie = map->map_cookie;
    // The buffer is as large as the map allows, not just this load, so it serves later loads too.
    if ((cookie->bb_flags & _BUS_DMA_HAS_BOUNCE) == 0) {
        const int error = alloc_bouncebuf(t, map, map->map_size, flags);
        if (error != 0) return error;
    }
    cookie->bb_origbuf = buf;
    cookie->bb_origbuflen = buflen;
    // The direct attempt may have entered some segments and cleared the coherent flag before it
    // failed; both start afresh.
    map->map_nsegs = 0;
    map->map_flags |= static_cast<int>(kCoherent);
    struct vmspace* kvm = bus_md::kernel_vmspace();
    const int error = load_buffer(t, map, cookie->bb_buf, buflen, kvm, true);
    if (error != 0) return error;
    map->map_mapsize = buflen;
    // The device works on the bounce buffer, so the cache work concerns kernel memory, while
    // map_origbuf and map_buftype still describe the caller's data for the copies.
    map->map_vmspace = kvm;
    map->map_origbuf = buf;
    map->map_buftype = buftype;
    // Set only after the load succeeded: from here on sync copies between the two buffers.
    map->map_flags |= _BUS_DMAMAP_IS_BOUNCING;
    cookie->bb_flags |= _BUS_DMA_IS_BOUNCING;
    return 0;
}

bool may_bounce(bus_dmamap_t map) {
    return map->map_cookie != nullptr && (map->map_cookie->bb_flags & _BUS_DMA_MIGHT_NEED_BOUNCE) != 0;
}

// Byte copies between a chain and a flat buffer from offset off.
void mbuf_copy(struct mbuf* m, bus_size_t off, bus_size_t len, char* flat, bool to_chain) {
    for (; m != nullptr && len > 0; m = m->m_next) {
        const bus_size_t mlen = static_cast<bus_size_t>(m->m_len);
        // Skips the mbufs before the offset. With lengths 100 and 50 and off 120, the first is
        // passed and the copy starts at byte 20 of the second.
        if (off >= mlen) {
            off -= mlen;
            continue;
        }
        bus_size_t n = mlen - off;
        if (n > len) n = len;
        if (to_chain)
            memcpy(m->m_data + off, flat, n);
        else
            memcpy(flat, m->m_data + off, n);
        flat += n;
        len -= n;
        // Only the first mbuf copied from starts in its middle.
        off = 0;
    }
    if (len > 0) panic("_bus_dmamap_sync: chain shorter than the map");
}

// The bytes of the loaded buffer from position pos on that are
// contiguous in virtual memory: their address and how many.
struct vrun {
    vaddr_t va;
    bus_size_t len;
};
vrun buffer_run(bus_dmamap_t map, bool bounced, bus_size_t pos) {
    // The bounce buffer is contiguous in virtual memory, so the run has no end of its own; the
    // caller cuts it to the segment.
    if (bounced) return {reinterpret_cast<vaddr_t>(map->map_cookie->bb_buf) + pos, ~static_cast<bus_size_t>(0)};
    switch (map->map_buftype) {
    case _BUS_DMA_BUFTYPE_LINEAR:
        return {reinterpret_cast<vaddr_t>(map->map_origbuf) + pos, ~static_cast<bus_size_t>(0)};
    case _BUS_DMA_BUFTYPE_MBUF:
        for (struct mbuf* m = static_cast<struct mbuf*>(map->map_origbuf); m != nullptr; m = m->m_next) {
            const bus_size_t mlen = static_cast<bus_size_t>(m->m_len);
            // Also passes over empty mbufs, which the load left out: pos < 0 cannot hold for an
            // unsigned position.
            if (pos < mlen) return {reinterpret_cast<vaddr_t>(m->m_data) + pos, mlen - pos};
            pos -= mlen;
        }
        panic("_bus_dmamap_sync: chain shorter than the map");
    case _BUS_DMA_BUFTYPE_UIO: {
        // The record as loaded: its segments from the first.
        const struct uio* uio = static_cast<const struct uio*>(map->map_origbuf);
        for (int i = 0; i < uio->uio_iovcnt; i++) {
            const struct iovec* iov = &uio->uio_iov[i];
            if (pos < iov->iov_len) return {reinterpret_cast<vaddr_t>(iov->iov_base) + pos, iov->iov_len - pos};
            pos -= iov->iov_len;
        }
        panic("_bus_dmamap_sync: uio shorter than the map");
    }
    case _BUS_DMA_BUFTYPE_INVALID: panic("_bus_dmamap_sync: _BUS_DMA_BUFTYPE_INVALID");
    case _BUS_DMA_BUFTYPE_RAW: panic("_bus_dmamap_sync: _BUS_DMA_BUFTYPE_RAW");
    default:
        panic("_bus_dmamap_sync: map %p: unknown buffer type %d\n", static_cast<void*>(map), map->map_buftype);
    }
}

// The cache work for one chunk.  A pre-read never discards a line that
// holds other data too: partial lines at either end are written back
// before they are invalidated.
void segment_op(vaddr_t va, paddr_t pa, bus_size_t len, int ops, bool readonly) {
    switch (ops & (BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE)) {
    case BUS_DMASYNC_PREWRITE:
        // The first-level cache goes first: what it writes back may land in the secondary cache,
        // which then passes it on to memory. The secondary cache needs the physical address as
        // well.
        cpufuncs.cf_dcache_wb_range(va, len);
        cpufuncs.cf_sdcache_wb_range(va, pa, len);
        return;
    case BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE:
        // Read and write together clean and discard the whole chunk; the lines at its ends are
        // written back as well, so neighbouring data survives.
        if (!readonly) {
            cpufuncs.cf_dcache_wbinv_range(va, len);
            cpufuncs.cf_sdcache_wbinv_range(va, pa, len);
            return;
        }
        [[fallthrough]];
    case BUS_DMASYNC_PREREAD: {
        // With 32-byte lines, 0x58 bytes at 0x1010 go in three steps: the line at 0x1000 is
        // written back and invalidated, 0x40 bytes from 0x1020 are just invalidated, and the last
        // 8 bytes take the line at 0x1060, written back first.
        const vaddr_t line = static_cast<vaddr_t>(arm_dcache_align);
        const vaddr_t mask = static_cast<vaddr_t>(arm_dcache_align_mask);
        if ((va & mask) != 0) {
            cpufuncs.cf_dcache_wbinv_range(va & ~mask, line);
            cpufuncs.cf_sdcache_wbinv_range(va & ~mask, pa & ~mask, line);
            const bus_size_t head = line - (va & mask);
            // The chunk ends within its first line, which is done; going on would make the
            // unsigned len wrap.
            if (len <= head) return;
            va += head;
            pa += head;
            len -= head;
        }
        const bus_size_t whole = len & ~static_cast<bus_size_t>(mask);
        if (whole != 0) {
            cpufuncs.cf_dcache_inv_range(va, whole);
            cpufuncs.cf_sdcache_inv_range(va, pa, whole);
            va += whole;
            pa += whole;
            len -= whole;
        }
        // va is on a line boundary here, so the one line that holds the remainder is enough.
        if (len != 0) {
            cpufuncs.cf_dcache_wbinv_range(va, line);
            cpufuncs.cf_sdcache_wbinv_range(va, pa, line);
        }
        return;
    }
    // The operations after a transfer need no cache work in this function.
    default: return;
    }
}

// Copies between the caller's data, kept in bb_origbuf, and the same offset of the bounce buffer.
// The buffer type given at load time tells how the caller's data is laid out.
void bounce_copy(bus_dmamap_t map, bus_addr_t offset, bus_size_t len, bool to_bounce) {
    struct bus_dma_bounce* cookie = map->map_cookie;
    char* const bb = static_cast<char*>(cookie->bb_buf) + offset;
    switch (map->map_buftype) {
    case _BUS_DMA_BUFTYPE_LINEAR: {
        char* const orig = static_cast<char*>(cookie->bb_origbuf) + offset;
        if (to_bounce)
            memcpy(bb, orig, len);
        else
            memcpy(orig, bb, len);
        return;
    }
    case _BUS_DMA_BUFTYPE_MBUF:
        mbuf_copy(static_cast<struct mbuf*>(cookie->bb_origbuf), offset, len, bb, !to_bounce);
        return;
    case _BUS_DMA_BUFTYPE_UIO:
        if (_bus_dma_uiomove(bb, static_cast<struct uio*>(cookie->bb_origbuf), len, to_bounce ? 1 : 0) != 0)
            panic("_bus_dmamap_sync: uio copy failed");
        return;
    default: panic("_bus_dmamap_sync: map %p: unknown buffer type %d\n", static_cast<void*>(map), map->map_buftype);
    }
}

using page_list = itailq<&vm_page::pageq>;

// A page of a segment being freed: its links still name the allocation's
// list, which is long gone.
void insert_tail(struct pglist* list, struct vm_page* pg) {
    // Gives the page fresh links before it joins another list.
    page_list::new_entry(pg);
    page_list(*list).insert_tail(pg);
}

int dmamem_alloc_range(bus_size_t size, bus_size_t alignment, bus_size_t boundary, bus_dma_segment_t* segs,
                       int nsegs, int* rsegs, int flags, paddr_t low, paddr_t high) {
    size = round_pg(size);
    bus_size_t allocboundary = 0;
    // The allocator cannot place a run across its boundary, so the limit is doubled until the size
    // fits: 0x18000 bytes with boundary 0x10000 use 0x20000. The loop below still splits segments
    // at the real boundary.
    if (boundary > PAGE_SIZE) {
        allocboundary = boundary;
        while (allocboundary < size) allocboundary <<= 1;
    }
    // An empty tail queue: the tail pointer refers to the list's own head.
    struct pglist mlist = {nullptr, &mlist.tqh_first};
    int error = bus_md::pglistalloc(size, low, high, alignment, allocboundary, &mlist, nsegs,
                                    (flags & BUS_DMA_NOWAIT) == 0);
    if (error != 0) return error;

    const bus_addr_t bmask = boundary != 0 ? ~(boundary - 1) : 0;
    int curseg = -1;
    for (struct vm_page* pg : page_list(mlist)) {
        const paddr_t pa = VM_PAGE_TO_PHYS(pg);
        // Adjoining pages share a segment unless a boundary lies between them: pages at 0x8000,
        // 0x9000 and 0xc000 give two segments, of 0x2000 and 0x1000 bytes.
        if (curseg >= 0 && pa == segs[curseg].seg_addr + segs[curseg].seg_len &&
            (boundary == 0 || (pa & bmask) == (segs[curseg].seg_addr & bmask))) {
            segs[curseg].seg_len += PAGE_SIZE;
            continue;
        }
        // More pieces than the caller has room for: all pages go back and *rsegs is not written.
        if (++curseg >= nsegs) {
            bus_md::pglistfree(&mlist);
            return EFBIG;
        }
        // These are physical addresses, and _bus_dmamem_map and _bus_dmamem_free take them as
        // such; the segments of a loaded map hold bus addresses instead.
        segs[curseg].seg_addr = pa;
        segs[curseg].seg_len = PAGE_SIZE;
        segs[curseg].seg_flags = 0;
    }
    *rsegs = curseg + 1;
    return 0;
}

}  // namespace

int _bus_dmamap_create(bus_dma_tag_t t, bus_size_t size, int nsegments, bus_size_t maxsegsz, bus_size_t boundary,
                       int flags, bus_dmamap_t* dmamp) {
    // Zeroed memory leaves map_cookie null, which the error path below and the load functions rely
    // on.
    auto* map = static_cast<bus_dmamap_t>(kmem_zalloc(map_bytes(nsegments), km_flags(flags)));
    if (map == nullptr) return ENOMEM;
    map->map_segs = reinterpret_cast<bus_dma_segment_t*>(map + 1);
    map->map_size = size;
    map->map_segcnt = nsegments;
    map->map_maxmaxsegsz = maxsegsz;
    map->map_maxsegsz = maxsegsz;
    map->map_boundary = boundary;
    // BUS_DMA_NOWAIT concerns only this call; each load passes its own.
    map->map_flags = flags & ~BUS_DMA_NOWAIT;
    map->map_vmspace = bus_md::kernel_vmspace();
    empty_map(map);
    *dmamp = map;

    int cookieflags = 0;
    int error = 0;
    if (t->dt_may_bounce != nullptr) error = t->dt_may_bounce(t, map, flags, &cookieflags);
    // A tag with ranges may meet memory outside them, so its maps get a cookie and a bounce buffer
    // even if the tag has no hook for it.
    if (error == 0 && t->dt_ranges != nullptr) cookieflags |= _BUS_DMA_MIGHT_NEED_BOUNCE;
    if (error == 0 && (cookieflags & _BUS_DMA_MIGHT_NEED_BOUNCE) != 0) {
        auto* cookie = static_cast<struct bus_dma_bounce*>(kmem_zalloc(cookie_bytes(nsegments), km_flags(flags)));
        if (cookie == nullptr) {
            error = ENOMEM;
        } else {
            cookie->bb_flags = cookieflags;
            cookie->bb_segs = reinterpret_cast<bus_dma_segment_t*>(cookie + 1);
            // Must come before alloc_bouncebuf, which finds the cookie through the map.
            map->map_cookie = cookie;
            // Loads that must bounce never allocate.
            error = alloc_bouncebuf(t, map, size, flags);
        }
    }
    // One exit for every failure: the buffer goes first, then the cookie and the map, and the
    // caller gets a null map.
    if (error != 0) {
        if (map->map_cookie != nullptr) free_bouncebuf(t, map);
        free_map(map);
        *dmamp = nullptr;
    }
    return error;
}

void _bus_dmamap_destroy(bus_dma_tag_t t, bus_dmamap_t map) {
    // The buffer must go before free_map, which releases the cookie that describes it.
    if (map->map_cookie != nullptr) free_bouncebuf(t, map);
    free_map(map);
}

int _bus_dmamap_load(bus_dma_tag_t t, bus_dmamap_t map, void* buf, bus_size_t buflen, struct proc* p, int flags) {
    end_bounce(map);
    empty_map(map);
    // Tested after the map was emptied, so a refused load does not leave the previous one in
    // place.
    if (buflen > map->map_size) return EINVAL;
    struct vmspace* const kvm = bus_md::kernel_vmspace();
    struct vmspace* vm = p != nullptr ? p->p_vmspace : kvm;
    // Starts as coherent; load_paddr clears the flag at the first chunk that is not.
    map->map_flags |= static_cast<int>(kCoherent);
    int error = load_buffer(t, map, buf, buflen, vm, vm == kvm);
    if (error == 0) {
        // Filled in only on success; until then the size is 0 and the buffer type invalid.
        map->map_mapsize = buflen;
        map->map_vmspace = vm;
        map->map_origbuf = buf;
        map->map_buftype = _BUS_DMA_BUFTYPE_LINEAR;
        return 0;
    }
    // Only kernel buffers can be copied by sync.
    if (may_bounce(map) && vm == kvm)
        error = load_bounced(t, map, buf, buflen, _BUS_DMA_BUFTYPE_LINEAR, flags);
    return error;
}

int _bus_dmamap_load_mbuf(bus_dma_tag_t t, bus_dmamap_t map, struct mbuf* m0, int flags) {
    end_bounce(map);
    empty_map(map);
    bus_size_t pktlen = 0;
    // The total is checked before any chunk is entered, so a chain that is too long is refused at
    // once.
    for (struct mbuf* m = m0; m != nullptr; m = m->m_next) pktlen += static_cast<bus_size_t>(m->m_len);
    if (pktlen > map->map_size) return EINVAL;
    map->map_flags |= static_cast<int>(kCoherent);
    struct vmspace* kvm = bus_md::kernel_vmspace();
    int error = 0;
    // Every chunk counts as cached: mbuf storage is ordinary kernel memory.
    for (struct mbuf* m = m0; m != nullptr && error == 0; m = m->m_next) {
        // An empty mbuf adds no segment; buffer_run skips it in the same way.
        if (m->m_len <= 0) continue;
        vaddr_t va = reinterpret_cast<vaddr_t>(m->m_data);
        bus_size_t left = static_cast<bus_size_t>(m->m_len);
        while (left > 0 && error == 0) {
            paddr_t pa = 0;
            bool uncached = false;
            if (!bus_md::kernel_pa(va, &pa, &uncached)) {
                error = EFAULT;
                break;
            }
            // Split at page ends as in load_buffer, since each page has its own translation.
            bus_size_t n = PAGE_SIZE - (va & PAGE_MASK);
            if (n > left) n = left;
            error = load_paddr(t, map, pa, n, false);
            va += n;
            left -= n;
        }
    }
    if (error == 0) {
        map->map_mapsize = pktlen;
        map->map_origbuf = m0;
        map->map_buftype = _BUS_DMA_BUFTYPE_MBUF;
        map->map_vmspace = kvm;
        return 0;
    }
    // Any failure can end here, too many segments as well as memory out of reach: the bounce
    // buffer usually needs fewer pieces.
    if (may_bounce(map)) error = load_bounced(t, map, m0, pktlen, _BUS_DMA_BUFTYPE_MBUF, flags);
    return error;
}

int _bus_dmamap_load_uio(bus_dma_tag_t t, bus_dmamap_t map, struct uio* uio, int flags) {
    // A uio load never bounces, so nothing may still point sync at the
    // bounce buffer of an earlier load, not even when this one enters no
    // chunk at all.
    end_bounce(map);
    empty_map(map);
    if (uio->uio_resid > map->map_size) return EINVAL;
    map->map_flags |= static_cast<int>(kCoherent);
    // The address space comes from the uio itself and decides whether addresses are looked up as
    // kernel or user ones.
    struct vmspace* vm = uio->uio_vmspace;
    const bool kernel = vm == bus_md::kernel_vmspace();
    size_t resid = uio->uio_resid;
    int error = 0;
    for (int i = 0; i < uio->uio_iovcnt && resid != 0 && error == 0; i++) {
        // uio_resid limits the total: vectors of 0x100 and 0x200 bytes with a resid of 0x180 load
        // 0x100 and 0x80.
        const size_t n = uio->uio_iov[i].iov_len < resid ? uio->uio_iov[i].iov_len : resid;
        error = load_buffer(t, map, uio->uio_iov[i].iov_base, n, vm, kernel);
        resid -= n;
    }
    if (error == 0) {
        map->map_mapsize = uio->uio_resid;
        // The map keeps a pointer to the uio, not a copy. Sync walks its vectors from the first,
        // so the record must stay as it is until the last sync.
        map->map_origbuf = uio;
        map->map_buftype = _BUS_DMA_BUFTYPE_UIO;
        map->map_vmspace = vm;
    }
    return error;
}

int _bus_dmamap_load_raw(bus_dma_tag_t, bus_dmamap_t, bus_dma_segment_t*, int, bus_size_t, int) {
    panic("_bus_dmamap_load_raw: not implemented");
}

void _bus_dmamap_unload(bus_dma_tag_t, bus_dmamap_t map) {
    // A later sync must not copy from or to the caller's buffer, which
    // may be gone.
    end_bounce(map);
    // With the size back at 0, a sync that still names part of the old buffer panics instead of
    // touching it.
    empty_map(map);
    map->map_origbuf = nullptr;
    map->map_vmspace = nullptr;
}

namespace {

constexpr int kSyncPre = BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE;
constexpr int kSyncPost = BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE;

// The sync of a map that bounced or needs cache work: checked and
// dispatched by _bus_dmamap_sync, which answers the calls that need
// neither without this body's frame.
__attribute__((noinline)) void dmamap_sync_work(bus_dma_tag_t t, bus_dmamap_t map, bus_addr_t offset,
                                                bus_size_t len, int ops) {
    constexpr int kPre = kSyncPre;
    // Only the map flag says the load bounced: the cookie keeps its state
    // across loads that do not clear it.
    const bool bounced = (map->map_flags & _BUS_DMAMAP_IS_BOUNCING) != 0;
    const bool coherent = (map->map_flags & static_cast<int>(kCoherent)) != 0;
    // The copy comes before the cache work, so that the write-back below takes the new bytes to
    // memory with it.
    if (bounced && (ops & BUS_DMASYNC_PREWRITE) != 0) bounce_copy(map, offset, len, true);

    if (!(bounced && coherent) && (ops & kPre) != 0) {
        // Nothing of an address space that is not in the cache can be stale or dirty, so there is
        // no work for it. A bounced map carries the kernel's space and goes on.
        if (map->map_vmspace != bus_md::kernel_vmspace() && !bus_md::vmspace_cached(map->map_vmspace)) return;
        // One segment of a linear buffer (a receive cluster, a descriptor
        // in it) is the buffer itself: no walk of segments or runs, which
        // costs more than the cache work on a line or two.
        if (!bounced && map->map_nsegs == 1 && map->map_buftype == _BUS_DMA_BUFTYPE_LINEAR) {
            const bus_dma_segment_t* seg = &map->map_segs[0];
            if (len > 0 && (seg->seg_flags & kCoherent) == 0)
                segment_op(reinterpret_cast<vaddr_t>(map->map_origbuf) + offset,
                           busaddr_to_paddr(t, seg->seg_addr + offset), len, ops, false);
            cpu_drain_writebuf();
            return;
        }
        bus_size_t pos = 0;  // of the segment's first byte in the buffer
        // off is what remains to skip, while pos follows the start of the segment in the buffer.
        // For segments of 0x1000 and 0x800 and offset 0x1200, the first is skipped, off becomes
        // 0x200, and the work starts at 0x1000 + 0x200.
        bus_size_t off = offset, left = len;
        for (int i = 0; i < map->map_nsegs && left > 0; i++) {
            const bus_dma_segment_t* seg = &map->map_segs[i];
            if (off >= seg->seg_len) {
                off -= seg->seg_len;
                pos += seg->seg_len;
                continue;
            }
            bus_size_t seglen = seg->seg_len - off;
            if (seglen > left) seglen = left;
            bus_addr_t busaddr = seg->seg_addr + off;
            bus_size_t at = pos + off;
            // Chunks that adjoin on the bus were merged even if they came from different mbufs or
            // vectors, so one segment may cover several virtual runs, each of which needs its own
            // cache calls.
            while (seglen > 0) {
                const vrun r = buffer_run(map, bounced, at);
                const bus_size_t n = r.len < seglen ? r.len : seglen;
                // The secondary cache works on physical addresses, which the map does not keep, so
                // they are derived from the bus address.
                const paddr_t pa = busaddr_to_paddr(t, busaddr);
                if ((seg->seg_flags & kCoherent) == 0) segment_op(r.va, pa, n, ops, false);
                busaddr += n;
                at += n;
                seglen -= n;
                left -= n;
            }
            pos += seg->seg_len;
            off = 0;
        }
        // The written-back data may still sit in the write buffer; it must be in memory before the
        // device starts.
        cpu_drain_writebuf();
        if (!bounced) return;
    }
    // The device wrote to the bounce buffer; the caller sees the data only after this copy.
    if (bounced && (ops & BUS_DMASYNC_POSTREAD) != 0) bounce_copy(map, offset, len, false);
}

}  // namespace

void _bus_dmamap_sync(bus_dma_tag_t t, bus_dmamap_t map, bus_addr_t offset, bus_size_t len, int ops) {
    // The two kinds belong on opposite sides of the transfer, so one call cannot stand for both.
    if ((ops & kSyncPre) != 0 && (ops & kSyncPost) != 0) panic("_bus_dmamap_sync: mix PRE and POST");
    // The length is compared with what is left after offset, as offset + len could wrap.
    if (offset > map->map_mapsize || len > map->map_mapsize - offset)
        panic("_bus_dmamap_sync: bad offset %#lx and length %#lx (map size %#lx)", static_cast<u_long>(offset),
              static_cast<u_long>(len), static_cast<u_long>(map->map_mapsize));
    // A map that did not bounce: a coherent one needs at most the write
    // buffer drained, a cached one nothing after the transfer.
    const int flags = map->map_flags;
    if ((flags & _BUS_DMAMAP_IS_BOUNCING) == 0) {
        if ((flags & static_cast<int>(kCoherent)) != 0) {
            if ((ops & BUS_DMASYNC_PREWRITE) != 0) cpu_drain_writebuf();
            return;
        }
        if ((ops & kSyncPre) == 0) return;
    }
    dmamap_sync_work(t, map, offset, len, ops);
}

int _bus_dmamem_alloc(bus_dma_tag_t t, bus_size_t size, bus_size_t alignment, bus_size_t boundary,
                      bus_dma_segment_t* segs, int nsegs, int* rsegs, int flags) {
    // Without ranges all physical memory will do.
    if (t->dt_ranges == nullptr || t->dt_nranges == 0) {
        paddr_t start = 0, end = 0;
        bus_md::physical_range(&start, &end);
        return dmamem_alloc_range(size, alignment, boundary, segs, nsegs, rsegs, flags, trunc_pg(start),
                                  trunc_pg(end));
    }
    // Stands if every range is empty or closed to allocation; otherwise the error of the last
    // range tried is returned.
    int error = ENOMEM;
    for (int i = 0; i < t->dt_nranges; i++) {
        const struct arm32_dma_range* dr = &t->dt_ranges[i];
        if (dr->rng_len == 0 || (dr->rng_flags & _BUS_DMA_RANGE_NOALLOC) != 0) continue;
        error = dmamem_alloc_range(size, alignment, boundary, segs, nsegs, rsegs, flags, trunc_pg(dr->rng_phys),
                                   trunc_pg(dr->rng_phys + dr->rng_len));
        if (error == 0) break;
    }
    return error;
}

// Rebuilds a page list from the segments and frees it in one go. It takes the physical segments
// that _bus_dmamem_alloc filled in, with the count from *rsegs.
void _bus_dmamem_free(bus_dma_tag_t, bus_dma_segment_t* segs, int nsegs) {
    struct pglist mlist = {nullptr, &mlist.tqh_first};
    for (int i = 0; i < nsegs; i++)
        for (paddr_t pa = segs[i].seg_addr; pa < segs[i].seg_addr + segs[i].seg_len; pa += PAGE_SIZE)
            insert_tail(&mlist, bus_md::phys_to_page(pa));
    bus_md::pglistfree(&mlist);
}

int _bus_dmamem_map(bus_dma_tag_t t, bus_dma_segment_t* segs, int nsegs, size_t size, void** kvap, int flags) {
    size = round_pg(size);
    const bool nowait = (flags & BUS_DMA_NOWAIT) != 0;
    vaddr_t va = 0;
    // Aligned, the kernel mapping can use large pages.
    if (size >= 0x11000) va = bus_md::kva_alloc(size, size >= 0x100000 ? 0x100000 : 0x10000, nowait);
    // Small sizes come straight here, larger ones when no aligned space was found; then any page
    // address will do.
    if (va == 0) va = bus_md::kva_alloc(size, 0, nowait);
    if (va == 0) return ENOMEM;
    *kvap = reinterpret_cast<void*>(va);
    for (int i = 0; i < nsegs; i++) {
        for (paddr_t pa = segs[i].seg_addr; pa < segs[i].seg_addr + segs[i].seg_len; pa += PAGE_SIZE) {
            // The segments may not hold more than the rounded size, or the mapping would run past
            // the address space obtained.
            if (size == 0) panic("_bus_dmamem_map: size botch");
            // Memory in a coherent range stays cacheable whatever the caller asks; elsewhere
            // BUS_DMA_COHERENT gives an uncached mapping.
            const struct arm32_dma_range* dr = t->dt_ranges != nullptr ? paddr_range(t, pa) : nullptr;
            bool cacheable = true;
            if (dr == nullptr || (dr->rng_flags & _BUS_DMA_RANGE_COHERENT) == 0)
                cacheable = (flags & BUS_DMA_COHERENT) == 0;
            bus_md::kenter(va, pa, cacheable);
            va += PAGE_SIZE;
            size -= PAGE_SIZE;
        }
    }
    bus_md::kupdate();
    return 0;
}

// The reverse of _bus_dmamem_map: the entries are removed and the change made effective before the
// addresses are given back, so that a new owner cannot meet old translations. size must be the one
// that was mapped.
void _bus_dmamem_unmap(bus_dma_tag_t, void* kva, size_t size) {
    size = round_pg(size);
    const vaddr_t va = reinterpret_cast<vaddr_t>(kva);
    bus_md::kremove(va, size);
    bus_md::kupdate();
    bus_md::kva_free(va, size);
}

paddr_t _bus_dmamem_mmap(bus_dma_tag_t, bus_dma_segment_t* segs, int nsegs, off_t off, int, int flags) {
    if (off < 0) return static_cast<paddr_t>(-1);
    uint64_t o = static_cast<uint64_t>(off);
    for (int i = 0; i < nsegs; i++) {
        // Walks the segments as one run of bytes. With 0x2000 bytes at 0x10000 and 0x1000 at
        // 0x40000, offset 0x2000 falls at the start of the second and gives page number 0x40. An
        // offset past the end gives -1, as a negative one does.
        if (o >= segs[i].seg_len) {
            o -= segs[i].seg_len;
            continue;
        }
        paddr_t cookie = static_cast<paddr_t>((segs[i].seg_addr + o) >> PAGE_SHIFT);
        if ((flags & BUS_DMA_PREFETCHABLE) != 0) cookie |= kWriteCombine;
        return cookie;
    }
    return static_cast<paddr_t>(-1);
}

int _bus_dmatag_subregion(bus_dma_tag_t t, bus_addr_t min_addr, bus_addr_t max_addr, bus_dma_tag_t* newtag,
                          int flags) {
    int count = 0;
    for (int i = 0; i < t->dt_nranges; i++) {
        const struct arm32_dma_range* dr = &t->dt_ranges[i];
        // The last byte rather than the end, so a range that reaches the top of the address space
        // does not wrap to 0.
        const bus_addr_t last = dr->rng_phys + dr->rng_len - 1;
        // A window inside a single range needs no tag of its own: the caller gets the same tag
        // with one more reference. A count of 0 marks a tag that is not counted, and it stays 0.
        if (dr->rng_len != 0 && dr->rng_phys <= min_addr && max_addr <= last) {
            if (t->dt_refs != 0) t->dt_refs++;
            *newtag = t;
            return 0;
        }
        if (dr->rng_len != 0 && dr->rng_phys <= max_addr && last >= min_addr) count++;
    }
    // A window that meets none of the ranges gets one empty range: the
    // new tag must not see all memory as a tag without ranges does.
    const int n = count > 0 ? count : 1;
    // Tag and ranges share one allocation, whose size _bus_dmatag_destroy derives again from
    // dt_nranges. The zeroing also makes the empty range for a window that meets nothing.
    auto* nt = static_cast<bus_dma_tag_t>(kmem_zalloc(sizeof(*t) + n * sizeof(struct arm32_dma_range), km_flags(flags)));
    if (nt == nullptr) return ENOMEM;
    *nt = *t;
    // The copy brought the parent's count along; the new tag starts with one reference of its own.
    nt->dt_refs = 1;
    auto* ranges = reinterpret_cast<struct arm32_dma_range*>(nt + 1);
    nt->dt_ranges = ranges;
    nt->dt_nranges = n;
    if (t->dt_nranges == 0 || t->dt_ranges == nullptr) {
        // The parent had no translation, so the single range maps the window onto itself.
        ranges[0] = {min_addr, min_addr, max_addr + 1 - min_addr, 0};
    } else {
        int j = 0;
        for (int i = 0; i < t->dt_nranges; i++) {
            struct arm32_dma_range r = t->dt_ranges[i];
            // The same overlap test as in the count above, so j cannot pass n.
            if (r.rng_len == 0 || r.rng_phys > max_addr || r.rng_phys + r.rng_len - 1 < min_addr) continue;
            if (r.rng_phys < min_addr) {
                // Cutting the front moves both addresses alike: phys 0x10000000, bus 0 and length
                // 0x4000000 with min_addr 0x11000000 become 0x11000000, 0x1000000 and 0x3000000.
                const bus_size_t d = min_addr - r.rng_phys;
                r.rng_phys += d;
                r.rng_bus += d;
                r.rng_len -= d;
            }
            // For max_addr 0xffffffff the sum max_addr + 1 would wrap to 0; nothing can lie above
            // it anyway.
            if (max_addr != 0xffffffff && r.rng_phys + r.rng_len > max_addr + 1) r.rng_len = max_addr + 1 - r.rng_phys;
            ranges[j++] = r;
        }
    }
    *newtag = nt;
    return 0;
}

void _bus_dmatag_destroy(bus_dma_tag_t t) {
    // A tag with count 0 did not come from _bus_dmatag_subregion and is not freed. Every
    // successful subregion call on a counted tag needs one destroy.
    if (t->dt_refs == 0) return;
    if (--t->dt_refs == 0) kmem_free(t, sizeof(*t) + t->dt_nranges * sizeof(struct arm32_dma_range));
}

// Finds the first range that meets [pa, pa + size) and returns 1 with the common part in whole
// pages, or 0 if none does. For 0x4000 bytes at 0x8000 and a range at 0xa000, the result is 0x2000
// bytes at 0xa000. Further ranges that overlap too are not looked at.
int arm32_dma_range_intersect(struct arm32_dma_range* ranges, int nranges, paddr_t pa, psize_t size, paddr_t* pap,
                              psize_t* sizep) {
    if (ranges == nullptr) return 0;
    for (int i = 0; i < nranges; i++) {
        const struct arm32_dma_range* dr = &ranges[i];
        // 64-bit sums, so ends at the top of a 32-bit address space do not wrap.
        const uint64_t start = dr->rng_phys, end = start + dr->rng_len;
        uint64_t n;
        if (pa < start) {
            if (static_cast<uint64_t>(pa) + size <= start) continue;
            n = static_cast<uint64_t>(pa) + size - start;
            if (n > dr->rng_len) n = dr->rng_len;
            *pap = trunc_pg(static_cast<paddr_t>(start));
        } else if (pa < end) {
            n = end - pa;
            if (n > size) n = size;
            *pap = trunc_pg(pa);
        } else {
            continue;
        }
        *sizep = static_cast<psize_t>(round_pg(static_cast<bus_size_t>(n)));
        return 1;
    }
    return 0;
}

// Direction 1 copies from the uio into buf, any other value from buf to the uio. The uio and its
// vectors are only read, not advanced, so the same record can be used for several copies.
int _bus_dma_uiomove(void* buf, struct uio* uio, size_t n, int direction) {
    char* cp = static_cast<char*>(buf);
    struct vmspace* vm = uio->uio_vmspace;
    const bool user = vm != bus_md::kernel_vmspace();
    for (int i = 0; i < uio->uio_iovcnt && n > 0; i++) {
        struct iovec* iov = &uio->uio_iov[i];
        if (iov->iov_len == 0) continue;
        const size_t cnt = iov->iov_len < n ? iov->iov_len : n;
        // A long copy for a user process gives way between vectors when another thread is waiting
        // for the processor.
        if (user && bus_md::want_resched()) bus_md::preempt_now();
        const int error = direction == 1 ? copyin_vmspace(vm, iov->iov_base, cp, cnt)
                                         : copyout_vmspace(vm, cp, iov->iov_base, cnt);
        if (error != 0) return error;
        cp += cnt;
        n -= cnt;
    }
    return 0;
}
