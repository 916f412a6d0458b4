// Bus space and bus DMA: the types every bus driver and every device
// driver share.  A bus-space tag is a table of access functions for one
// kind of bus window and a handle is the window's base as those
// functions understand it; a DMA tag says how the bus sees memory and a
// DMA map holds the bus-address segments of one loaded buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/uio.h"  // off_t

struct mbuf;
struct proc;
struct vmspace;

typedef u_long bus_addr_t;  // an address as the bus sees it
typedef u_long bus_size_t;  // a byte count on the bus
// For every tag of this system a kernel virtual address.
typedef u_long bus_space_handle_t;

// ---- Bus space.

// bus_space_map flags.
#define BUS_SPACE_MAP_CACHEABLE 0x01
#define BUS_SPACE_MAP_LINEAR 0x02
#define BUS_SPACE_MAP_PREFETCHABLE 0x04

// bus_space_barrier flags.
#define BUS_SPACE_BARRIER_READ 0x01
#define BUS_SPACE_BARRIER_WRITE 0x02

// The tag record.  Every slot after the cookie is called with the cookie
// first; widths are bytes, counts are numbers of values.  Tags are plain
// initialised data: a bus that needs a variant copies one and overrides
// slots.
struct bus_space {
    void* bs_cookie;

    int (*bs_map)(void* t, bus_addr_t addr, bus_size_t size, int flags, bus_space_handle_t* hp);
    void (*bs_unmap)(void* t, bus_space_handle_t h, bus_size_t size);
    int (*bs_subregion)(void* t, bus_space_handle_t h, bus_size_t offset, bus_size_t size,
                        bus_space_handle_t* nhp);
    int (*bs_alloc)(void* t, bus_addr_t rstart, bus_addr_t rend, bus_size_t size, bus_size_t align,
                    bus_size_t boundary, int flags, bus_addr_t* addrp, bus_space_handle_t* hp);
    void (*bs_free)(void* t, bus_space_handle_t h, bus_size_t size);
    // NULL when the tag has no kernel virtual window.
    void* (*bs_vaddr)(void* t, bus_space_handle_t h);
    // The page cookie for a user mapping, or -1.
    paddr_t (*bs_mmap)(void* t, bus_addr_t addr, off_t offset, int prot, int flags);
    void (*bs_barrier)(void* t, bus_space_handle_t h, bus_size_t offset, bus_size_t len, int flags);

    uint8_t (*bs_r_1)(void* t, bus_space_handle_t h, bus_size_t o);
    uint16_t (*bs_r_2)(void* t, bus_space_handle_t h, bus_size_t o);
    uint32_t (*bs_r_4)(void* t, bus_space_handle_t h, bus_size_t o);
    uint64_t (*bs_r_8)(void* t, bus_space_handle_t h, bus_size_t o);

    // Multi: count values from one location.
    void (*bs_rm_1)(void* t, bus_space_handle_t h, bus_size_t o, uint8_t* buf, bus_size_t count);
    void (*bs_rm_2)(void* t, bus_space_handle_t h, bus_size_t o, uint16_t* buf, bus_size_t count);
    void (*bs_rm_4)(void* t, bus_space_handle_t h, bus_size_t o, uint32_t* buf, bus_size_t count);
    void (*bs_rm_8)(void* t, bus_space_handle_t h, bus_size_t o, uint64_t* buf, bus_size_t count);

    // Region: count values from consecutive locations.
    void (*bs_rr_1)(void* t, bus_space_handle_t h, bus_size_t o, uint8_t* buf, bus_size_t count);
    void (*bs_rr_2)(void* t, bus_space_handle_t h, bus_size_t o, uint16_t* buf, bus_size_t count);
    void (*bs_rr_4)(void* t, bus_space_handle_t h, bus_size_t o, uint32_t* buf, bus_size_t count);
    void (*bs_rr_8)(void* t, bus_space_handle_t h, bus_size_t o, uint64_t* buf, bus_size_t count);

    void (*bs_w_1)(void* t, bus_space_handle_t h, bus_size_t o, uint8_t v);
    void (*bs_w_2)(void* t, bus_space_handle_t h, bus_size_t o, uint16_t v);
    void (*bs_w_4)(void* t, bus_space_handle_t h, bus_size_t o, uint32_t v);
    void (*bs_w_8)(void* t, bus_space_handle_t h, bus_size_t o, uint64_t v);

    void (*bs_wm_1)(void* t, bus_space_handle_t h, bus_size_t o, const uint8_t* buf, bus_size_t count);
    void (*bs_wm_2)(void* t, bus_space_handle_t h, bus_size_t o, const uint16_t* buf, bus_size_t count);
    void (*bs_wm_4)(void* t, bus_space_handle_t h, bus_size_t o, const uint32_t* buf, bus_size_t count);
    void (*bs_wm_8)(void* t, bus_space_handle_t h, bus_size_t o, const uint64_t* buf, bus_size_t count);

    void (*bs_wr_1)(void* t, bus_space_handle_t h, bus_size_t o, const uint8_t* buf, bus_size_t count);
    void (*bs_wr_2)(void* t, bus_space_handle_t h, bus_size_t o, const uint16_t* buf, bus_size_t count);
    void (*bs_wr_4)(void* t, bus_space_handle_t h, bus_size_t o, const uint32_t* buf, bus_size_t count);
    void (*bs_wr_8)(void* t, bus_space_handle_t h, bus_size_t o, const uint64_t* buf, bus_size_t count);

    // Set multi: one value count times to one location.
    void (*bs_sm_1)(void* t, bus_space_handle_t h, bus_size_t o, uint8_t v, bus_size_t count);
    void (*bs_sm_2)(void* t, bus_space_handle_t h, bus_size_t o, uint16_t v, bus_size_t count);
    void (*bs_sm_4)(void* t, bus_space_handle_t h, bus_size_t o, uint32_t v, bus_size_t count);
    void (*bs_sm_8)(void* t, bus_space_handle_t h, bus_size_t o, uint64_t v, bus_size_t count);

    // Set region: one value to count consecutive locations.
    void (*bs_sr_1)(void* t, bus_space_handle_t h, bus_size_t o, uint8_t v, bus_size_t count);
    void (*bs_sr_2)(void* t, bus_space_handle_t h, bus_size_t o, uint16_t v, bus_size_t count);
    void (*bs_sr_4)(void* t, bus_space_handle_t h, bus_size_t o, uint32_t v, bus_size_t count);
    void (*bs_sr_8)(void* t, bus_space_handle_t h, bus_size_t o, uint64_t v, bus_size_t count);

    // Copy count values from region 1 to region 2.
    void (*bs_c_1)(void* t, bus_space_handle_t h1, bus_size_t o1, bus_space_handle_t h2, bus_size_t o2,
                   bus_size_t count);
    void (*bs_c_2)(void* t, bus_space_handle_t h1, bus_size_t o1, bus_space_handle_t h2, bus_size_t o2,
                   bus_size_t count);
    void (*bs_c_4)(void* t, bus_space_handle_t h1, bus_size_t o1, bus_space_handle_t h2, bus_size_t o2,
                   bus_size_t count);
    void (*bs_c_8)(void* t, bus_space_handle_t h1, bus_size_t o1, bus_space_handle_t h2, bus_size_t o2,
                   bus_size_t count);
};
typedef struct bus_space* bus_space_tag_t;

#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(struct bus_space) == 45 * 4, "bus_space: 45 words");
static_assert(offsetof(struct bus_space, bs_barrier) == 8 * 4);
static_assert(offsetof(struct bus_space, bs_r_1) == 9 * 4);
static_assert(offsetof(struct bus_space, bs_w_1) == 21 * 4);
static_assert(offsetof(struct bus_space, bs_c_8) == 44 * 4);
#endif

// ---- Bus DMA.

// Flags of maps, loads and allocations.
#define BUS_DMA_WAITOK 0x000       // the call may sleep
#define BUS_DMA_NOWAIT 0x001       // the call may not sleep
#define BUS_DMA_ALLOCNOW 0x002     // set up resources at creation
#define BUS_DMA_COHERENT 0x004     // memory wanted cache-coherent
#define BUS_DMA_STREAMING 0x008
#define BUS_DMA_BUS1 0x010         // left to the bus
#define BUS_DMA_BUS2 0x020
#define BUS_DMA_BUS3 0x040
#define BUS_DMA_BUS4 0x080
#define BUS_DMA_READ 0x100         // the device writes memory
#define BUS_DMA_WRITE 0x200        // the device reads memory
#define BUS_DMA_NOCACHE 0x400
#define BUS_DMA_PREFETCHABLE 0x800  // user mappings write-combined

// Private flags: ranges, segments and maps.
#define _BUS_DMAMAP_COHERENT 0x10000  // every chunk loaded so far is coherent
#define _BUS_DMAMAP_IS_BOUNCING 0x20000  // loaded through its bounce buffer
#define _BUS_DMA_RANGE_COHERENT 0x10000  // range: cache-coherent
#define _BUS_DMA_RANGE_NOALLOC 0x40000   // range: never allocate DMA memory here

// Synchronisation operations.
#define BUS_DMASYNC_PREREAD 0x01
#define BUS_DMASYNC_POSTREAD 0x02
#define BUS_DMASYNC_PREWRITE 0x04
#define BUS_DMASYNC_POSTWRITE 0x08

// What a map holds (map_buftype).
#define _BUS_DMA_BUFTYPE_INVALID 0
#define _BUS_DMA_BUFTYPE_LINEAR 1
#define _BUS_DMA_BUFTYPE_MBUF 2
#define _BUS_DMA_BUFTYPE_UIO 3
#define _BUS_DMA_BUFTYPE_RAW 4

// Physical memory [rng_phys, rng_phys + rng_len) as the bus sees it at
// rng_bus.
struct arm32_dma_range {
    paddr_t rng_phys;
    bus_addr_t rng_bus;
    bus_size_t rng_len;
    uint32_t rng_flags;  // _BUS_DMA_RANGE_*
};

// One contiguous stretch of bus address space.  Drivers may name the
// address and length either way.
struct bus_dma_segment {
    union {
        bus_addr_t seg_addr;
        bus_addr_t ds_addr;
    };
    union {
        bus_size_t seg_len;
        bus_size_t ds_len;
    };
    uint32_t seg_flags;  // _BUS_DMAMAP_COHERENT: this segment is coherent
};
typedef struct bus_dma_segment bus_dma_segment_t;

struct arm32_bus_dmamap;
typedef struct arm32_bus_dmamap* bus_dmamap_t;
// Both names reach the one tag record.
#define bus_dma_tag arm32_bus_dma_tag
struct arm32_bus_dma_tag;
typedef struct arm32_bus_dma_tag* bus_dma_tag_t;

struct arm32_bus_dma_tag {
    struct arm32_dma_range* dt_ranges;  // NULL: the bus sees memory at its physical address
    int dt_nranges;
    void* dt_cookie;

    int (*dmamap_create)(bus_dma_tag_t t, bus_size_t size, int nsegments, bus_size_t maxsegsz,
                         bus_size_t boundary, int flags, bus_dmamap_t* mapp);
    void (*dmamap_destroy)(bus_dma_tag_t t, bus_dmamap_t map);
    int (*dmamap_load)(bus_dma_tag_t t, bus_dmamap_t map, void* buf, bus_size_t buflen, struct proc* p,
                       int flags);
    int (*dmamap_load_mbuf)(bus_dma_tag_t t, bus_dmamap_t map, struct mbuf* m, int flags);
    int (*dmamap_load_uio)(bus_dma_tag_t t, bus_dmamap_t map, struct uio* uio, int flags);
    int (*dmamap_load_raw)(bus_dma_tag_t t, bus_dmamap_t map, bus_dma_segment_t* segs, int nsegs,
                           bus_size_t size, int flags);
    void (*dmamap_unload)(bus_dma_tag_t t, bus_dmamap_t map);
    void (*dmamap_sync_pre)(bus_dma_tag_t t, bus_dmamap_t map, bus_addr_t offset, bus_size_t len, int ops);
    void (*dmamap_sync_post)(bus_dma_tag_t t, bus_dmamap_t map, bus_addr_t offset, bus_size_t len, int ops);

    int (*dmamem_alloc)(bus_dma_tag_t t, bus_size_t size, bus_size_t alignment, bus_size_t boundary,
                        bus_dma_segment_t* segs, int nsegs, int* rsegs, int flags);
    void (*dmamem_free)(bus_dma_tag_t t, bus_dma_segment_t* segs, int nsegs);
    int (*dmamem_map)(bus_dma_tag_t t, bus_dma_segment_t* segs, int nsegs, size_t size, void** kvap,
                      int flags);
    void (*dmamem_unmap)(bus_dma_tag_t t, void* kva, size_t size);
    paddr_t (*dmamem_mmap)(bus_dma_tag_t t, bus_dma_segment_t* segs, int nsegs, off_t off, int prot,
                           int flags);

    int (*dmatag_subregion)(bus_dma_tag_t t, bus_addr_t min_addr, bus_addr_t max_addr, bus_dma_tag_t* newtag,
                            int flags);
    void (*dmatag_destroy)(bus_dma_tag_t t);

    int dt_refs;  // 0: a static tag; else references of a subregion tag
    // Whether a map may need to bounce: 0 with *cookieflagsp amended, or
    // an error.  NULL on the tags of this board.
    int (*dt_may_bounce)(bus_dma_tag_t t, bus_dmamap_t map, int flags, int* cookieflagsp);
};

#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(struct arm32_bus_dma_tag) == 21 * 4, "bus DMA tag: 21 words");
#endif

// Bounce state of a map that may need it (bb_flags).
#define _BUS_DMA_MIGHT_NEED_BOUNCE 0x01
#define _BUS_DMA_HAS_BOUNCE 0x02
#define _BUS_DMA_IS_BOUNCING 0x04

struct bus_dma_bounce;

// A DMA map: one zeroed allocation holding the map and, right after it,
// its map_segcnt segments.  Drivers read the loaded size, the segment
// count and the segments under either name.
struct arm32_bus_dmamap {
    bus_size_t map_size;         // largest buffer the map may load
    int map_segcnt;              // segment capacity
    bus_size_t map_maxmaxsegsz;  // largest segment size asked at creation
    bus_size_t map_boundary;     // segments do not cross a multiple of this; 0 none
    int map_flags;               // creation flags without NOWAIT, _BUS_DMAMAP_*

    void* map_origbuf;           // the caller's buffer, mbuf chain or uio
    int map_buftype;             // _BUS_DMA_BUFTYPE_*
    struct vmspace* map_vmspace;  // address space of the buffer
    struct bus_dma_bounce* map_cookie;  // bounce state, or NULL

    bus_size_t map_maxsegsz;  // current largest segment
    union {
        bus_size_t map_mapsize;  // bytes loaded
        bus_size_t dm_mapsize;
    };
    union {
        int map_nsegs;  // segments in use
        int dm_nsegs;
    };
    union {
        bus_dma_segment_t* map_segs;  // map_segcnt of them, right after the map
        bus_dma_segment_t* dm_segs;
    };
};

// The bounce cookie: one zeroed allocation holding it and, right after
// it, the map's map_segcnt bounce segments.
struct bus_dma_bounce {
    int bb_flags;          // _BUS_DMA_MIGHT_NEED_BOUNCE, _HAS_BOUNCE, _IS_BOUNCING
    void* bb_origbuf;      // the caller's buffer of the bounced load
    bus_size_t bb_origbuflen;
    void* bb_buf;          // the bounce buffer (kernel virtual)
    bus_size_t bb_buflen;
    int bb_nsegs;
    bus_dma_segment_t* bb_segs;
};
