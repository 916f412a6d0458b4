// Bus space and bus DMA: the calls drivers make, each through its tag's
// slot, and the routines the tags of this board are built from.
#pragma once

#include <machine/bus_defs.h>

// ---- Bus space calls.

[[nodiscard]] static inline int bus_space_map(bus_space_tag_t t, bus_addr_t a, bus_size_t s, int f,
                                              bus_space_handle_t* hp) {
    return t->bs_map(t->bs_cookie, a, s, f, hp);
}
static inline void bus_space_unmap(bus_space_tag_t t, bus_space_handle_t h, bus_size_t s) {
    t->bs_unmap(t->bs_cookie, h, s);
}
[[nodiscard]] static inline int bus_space_subregion(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o,
                                                    bus_size_t s, bus_space_handle_t* nhp) {
    return t->bs_subregion(t->bs_cookie, h, o, s, nhp);
}
[[nodiscard]] static inline int bus_space_alloc(bus_space_tag_t t, bus_addr_t rs, bus_addr_t re, bus_size_t s,
                                                bus_size_t a, bus_size_t b, int f, bus_addr_t* ap,
                                                bus_space_handle_t* hp) {
    return t->bs_alloc(t->bs_cookie, rs, re, s, a, b, f, ap, hp);
}
static inline void bus_space_free(bus_space_tag_t t, bus_space_handle_t h, bus_size_t s) {
    t->bs_free(t->bs_cookie, h, s);
}
// NULL when the tag has no virtual window.
static inline void* bus_space_vaddr(bus_space_tag_t t, bus_space_handle_t h) {
    return t->bs_vaddr != nullptr ? t->bs_vaddr(t->bs_cookie, h) : nullptr;
}
static inline paddr_t bus_space_mmap(bus_space_tag_t t, bus_addr_t a, off_t o, int prot, int f) {
    return t->bs_mmap(t->bs_cookie, a, o, prot, f);
}
static inline void bus_space_barrier(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o, bus_size_t l,
                                     int f) {
    t->bs_barrier(t->bs_cookie, h, o, l, f);
}

static inline uint8_t bus_space_read_1(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o) {
    return t->bs_r_1(t->bs_cookie, h, o);
}
static inline void bus_space_read_multi_1(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o, uint8_t* b,
                                         bus_size_t c) {
    t->bs_rm_1(t->bs_cookie, h, o, b, c);
}
static inline void bus_space_read_region_1(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o, uint8_t* b,
                                          bus_size_t c) {
    t->bs_rr_1(t->bs_cookie, h, o, b, c);
}
static inline void bus_space_write_1(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o, uint8_t v) {
    t->bs_w_1(t->bs_cookie, h, o, v);
}
static inline void bus_space_write_multi_1(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o,
                                          const uint8_t* b, bus_size_t c) {
    t->bs_wm_1(t->bs_cookie, h, o, b, c);
}
static inline void bus_space_write_region_1(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o,
                                           const uint8_t* b, bus_size_t c) {
    t->bs_wr_1(t->bs_cookie, h, o, b, c);
}
static inline void bus_space_set_multi_1(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o, uint8_t v,
                                        bus_size_t c) {
    t->bs_sm_1(t->bs_cookie, h, o, v, c);
}
static inline void bus_space_set_region_1(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o, uint8_t v,
                                         bus_size_t c) {
    t->bs_sr_1(t->bs_cookie, h, o, v, c);
}
static inline void bus_space_copy_region_1(bus_space_tag_t t, bus_space_handle_t h1, bus_size_t o1,
                                          bus_space_handle_t h2, bus_size_t o2, bus_size_t c) {
    t->bs_c_1(t->bs_cookie, h1, o1, h2, o2, c);
}
static inline uint16_t bus_space_read_2(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o) {
    return t->bs_r_2(t->bs_cookie, h, o);
}
static inline void bus_space_read_multi_2(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o, uint16_t* b,
                                         bus_size_t c) {
    t->bs_rm_2(t->bs_cookie, h, o, b, c);
}
static inline void bus_space_read_region_2(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o, uint16_t* b,
                                          bus_size_t c) {
    t->bs_rr_2(t->bs_cookie, h, o, b, c);
}
static inline void bus_space_write_2(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o, uint16_t v) {
    t->bs_w_2(t->bs_cookie, h, o, v);
}
static inline void bus_space_write_multi_2(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o,
                                          const uint16_t* b, bus_size_t c) {
    t->bs_wm_2(t->bs_cookie, h, o, b, c);
}
static inline void bus_space_write_region_2(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o,
                                           const uint16_t* b, bus_size_t c) {
    t->bs_wr_2(t->bs_cookie, h, o, b, c);
}
static inline void bus_space_set_multi_2(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o, uint16_t v,
                                        bus_size_t c) {
    t->bs_sm_2(t->bs_cookie, h, o, v, c);
}
static inline void bus_space_set_region_2(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o, uint16_t v,
                                         bus_size_t c) {
    t->bs_sr_2(t->bs_cookie, h, o, v, c);
}
static inline void bus_space_copy_region_2(bus_space_tag_t t, bus_space_handle_t h1, bus_size_t o1,
                                          bus_space_handle_t h2, bus_size_t o2, bus_size_t c) {
    t->bs_c_2(t->bs_cookie, h1, o1, h2, o2, c);
}
static inline uint32_t bus_space_read_4(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o) {
    return t->bs_r_4(t->bs_cookie, h, o);
}
static inline void bus_space_read_multi_4(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o, uint32_t* b,
                                         bus_size_t c) {
    t->bs_rm_4(t->bs_cookie, h, o, b, c);
}
static inline void bus_space_read_region_4(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o, uint32_t* b,
                                          bus_size_t c) {
    t->bs_rr_4(t->bs_cookie, h, o, b, c);
}
static inline void bus_space_write_4(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o, uint32_t v) {
    t->bs_w_4(t->bs_cookie, h, o, v);
}
static inline void bus_space_write_multi_4(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o,
                                          const uint32_t* b, bus_size_t c) {
    t->bs_wm_4(t->bs_cookie, h, o, b, c);
}
static inline void bus_space_write_region_4(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o,
                                           const uint32_t* b, bus_size_t c) {
    t->bs_wr_4(t->bs_cookie, h, o, b, c);
}
static inline void bus_space_set_multi_4(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o, uint32_t v,
                                        bus_size_t c) {
    t->bs_sm_4(t->bs_cookie, h, o, v, c);
}
static inline void bus_space_set_region_4(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o, uint32_t v,
                                         bus_size_t c) {
    t->bs_sr_4(t->bs_cookie, h, o, v, c);
}
static inline void bus_space_copy_region_4(bus_space_tag_t t, bus_space_handle_t h1, bus_size_t o1,
                                          bus_space_handle_t h2, bus_size_t o2, bus_size_t c) {
    t->bs_c_4(t->bs_cookie, h1, o1, h2, o2, c);
}
static inline uint64_t bus_space_read_8(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o) {
    return t->bs_r_8(t->bs_cookie, h, o);
}
static inline void bus_space_read_multi_8(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o, uint64_t* b,
                                         bus_size_t c) {
    t->bs_rm_8(t->bs_cookie, h, o, b, c);
}
static inline void bus_space_read_region_8(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o, uint64_t* b,
                                          bus_size_t c) {
    t->bs_rr_8(t->bs_cookie, h, o, b, c);
}
static inline void bus_space_write_8(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o, uint64_t v) {
    t->bs_w_8(t->bs_cookie, h, o, v);
}
static inline void bus_space_write_multi_8(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o,
                                          const uint64_t* b, bus_size_t c) {
    t->bs_wm_8(t->bs_cookie, h, o, b, c);
}
static inline void bus_space_write_region_8(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o,
                                           const uint64_t* b, bus_size_t c) {
    t->bs_wr_8(t->bs_cookie, h, o, b, c);
}
static inline void bus_space_set_multi_8(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o, uint64_t v,
                                        bus_size_t c) {
    t->bs_sm_8(t->bs_cookie, h, o, v, c);
}
static inline void bus_space_set_region_8(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o, uint64_t v,
                                         bus_size_t c) {
    t->bs_sr_8(t->bs_cookie, h, o, v, c);
}
static inline void bus_space_copy_region_8(bus_space_tag_t t, bus_space_handle_t h1, bus_size_t o1,
                                          bus_space_handle_t h2, bus_size_t o2, bus_size_t c) {
    t->bs_c_8(t->bs_cookie, h1, o1, h2, o2, c);
}

// ---- Generic memory-mapped access: the handle plus the offset is the
// kernel virtual address; one access of exactly the width each.  The
// _swap forms byte-reverse each value, for big-endian devices.

#define BS_GENERIC_DECLS(pfx, n, ty)                                                                \
    ty pfx##_r_##n(void* t, bus_space_handle_t h, bus_size_t o);                                   \
    void pfx##_w_##n(void* t, bus_space_handle_t h, bus_size_t o, ty v);                           \
    void pfx##_rm_##n(void* t, bus_space_handle_t h, bus_size_t o, ty* b, bus_size_t c);           \
    void pfx##_wm_##n(void* t, bus_space_handle_t h, bus_size_t o, const ty* b, bus_size_t c);     \
    void pfx##_rr_##n(void* t, bus_space_handle_t h, bus_size_t o, ty* b, bus_size_t c);           \
    void pfx##_wr_##n(void* t, bus_space_handle_t h, bus_size_t o, const ty* b, bus_size_t c);     \
    void pfx##_sr_##n(void* t, bus_space_handle_t h, bus_size_t o, ty v, bus_size_t c);
BS_GENERIC_DECLS(generic_bs, 1, uint8_t)
BS_GENERIC_DECLS(generic_armv4_bs, 2, uint16_t)
BS_GENERIC_DECLS(generic_bs, 4, uint32_t)
#define BS_GENERIC_SWAP_DECLS(pfx, n, ty)                                                           \
    ty pfx##_r_##n##_swap(void* t, bus_space_handle_t h, bus_size_t o);                            \
    void pfx##_w_##n##_swap(void* t, bus_space_handle_t h, bus_size_t o, ty v);                    \
    void pfx##_rm_##n##_swap(void* t, bus_space_handle_t h, bus_size_t o, ty* b, bus_size_t c);    \
    void pfx##_wm_##n##_swap(void* t, bus_space_handle_t h, bus_size_t o, const ty* b, bus_size_t c); \
    void pfx##_rr_##n##_swap(void* t, bus_space_handle_t h, bus_size_t o, ty* b, bus_size_t c);    \
    void pfx##_wr_##n##_swap(void* t, bus_space_handle_t h, bus_size_t o, const ty* b, bus_size_t c); \
    void pfx##_sr_##n##_swap(void* t, bus_space_handle_t h, bus_size_t o, ty v, bus_size_t c);
BS_GENERIC_SWAP_DECLS(generic_armv4_bs, 2, uint16_t)
BS_GENERIC_SWAP_DECLS(generic_bs, 4, uint32_t)
#undef BS_GENERIC_DECLS
#undef BS_GENERIC_SWAP_DECLS
// Overlapping regions copy correctly: forward when the source lies at or
// above the destination, else backward.
void generic_armv4_bs_c_2(void* t, bus_space_handle_t h1, bus_size_t o1, bus_space_handle_t h2, bus_size_t o2,
                          bus_size_t c);

// ---- The slots a tag does not support: each panics
// "bs_notimpl_<op>: args at <address of its saved arguments>".
paddr_t bs_notimpl_bs_mmap(void* t, bus_addr_t a, off_t o, int prot, int f);
uint8_t bs_notimpl_bs_r_1(void* t, bus_space_handle_t h, bus_size_t o);
void bs_notimpl_bs_w_1(void* t, bus_space_handle_t h, bus_size_t o, uint8_t v);
void bs_notimpl_bs_rm_1(void* t, bus_space_handle_t h, bus_size_t o, uint8_t* b, bus_size_t c);
void bs_notimpl_bs_wm_1(void* t, bus_space_handle_t h, bus_size_t o, const uint8_t* b, bus_size_t c);
void bs_notimpl_bs_rr_1(void* t, bus_space_handle_t h, bus_size_t o, uint8_t* b, bus_size_t c);
void bs_notimpl_bs_wr_1(void* t, bus_space_handle_t h, bus_size_t o, const uint8_t* b, bus_size_t c);
void bs_notimpl_bs_sm_1(void* t, bus_space_handle_t h, bus_size_t o, uint8_t v, bus_size_t c);
void bs_notimpl_bs_sr_1(void* t, bus_space_handle_t h, bus_size_t o, uint8_t v, bus_size_t c);
void bs_notimpl_bs_c_1(void* t, bus_space_handle_t h1, bus_size_t o1, bus_space_handle_t h2, bus_size_t o2,
                       bus_size_t c);uint16_t bs_notimpl_bs_r_2(void* t, bus_space_handle_t h, bus_size_t o);
void bs_notimpl_bs_w_2(void* t, bus_space_handle_t h, bus_size_t o, uint16_t v);
void bs_notimpl_bs_rm_2(void* t, bus_space_handle_t h, bus_size_t o, uint16_t* b, bus_size_t c);
void bs_notimpl_bs_wm_2(void* t, bus_space_handle_t h, bus_size_t o, const uint16_t* b, bus_size_t c);
void bs_notimpl_bs_rr_2(void* t, bus_space_handle_t h, bus_size_t o, uint16_t* b, bus_size_t c);
void bs_notimpl_bs_wr_2(void* t, bus_space_handle_t h, bus_size_t o, const uint16_t* b, bus_size_t c);
void bs_notimpl_bs_sm_2(void* t, bus_space_handle_t h, bus_size_t o, uint16_t v, bus_size_t c);
void bs_notimpl_bs_sr_2(void* t, bus_space_handle_t h, bus_size_t o, uint16_t v, bus_size_t c);
void bs_notimpl_bs_c_2(void* t, bus_space_handle_t h1, bus_size_t o1, bus_space_handle_t h2, bus_size_t o2,
                       bus_size_t c);uint32_t bs_notimpl_bs_r_4(void* t, bus_space_handle_t h, bus_size_t o);
void bs_notimpl_bs_w_4(void* t, bus_space_handle_t h, bus_size_t o, uint32_t v);
void bs_notimpl_bs_rm_4(void* t, bus_space_handle_t h, bus_size_t o, uint32_t* b, bus_size_t c);
void bs_notimpl_bs_wm_4(void* t, bus_space_handle_t h, bus_size_t o, const uint32_t* b, bus_size_t c);
void bs_notimpl_bs_rr_4(void* t, bus_space_handle_t h, bus_size_t o, uint32_t* b, bus_size_t c);
void bs_notimpl_bs_wr_4(void* t, bus_space_handle_t h, bus_size_t o, const uint32_t* b, bus_size_t c);
void bs_notimpl_bs_sm_4(void* t, bus_space_handle_t h, bus_size_t o, uint32_t v, bus_size_t c);
void bs_notimpl_bs_sr_4(void* t, bus_space_handle_t h, bus_size_t o, uint32_t v, bus_size_t c);
void bs_notimpl_bs_c_4(void* t, bus_space_handle_t h1, bus_size_t o1, bus_space_handle_t h2, bus_size_t o2,
                       bus_size_t c);uint64_t bs_notimpl_bs_r_8(void* t, bus_space_handle_t h, bus_size_t o);
void bs_notimpl_bs_w_8(void* t, bus_space_handle_t h, bus_size_t o, uint64_t v);
void bs_notimpl_bs_rm_8(void* t, bus_space_handle_t h, bus_size_t o, uint64_t* b, bus_size_t c);
void bs_notimpl_bs_wm_8(void* t, bus_space_handle_t h, bus_size_t o, const uint64_t* b, bus_size_t c);
void bs_notimpl_bs_rr_8(void* t, bus_space_handle_t h, bus_size_t o, uint64_t* b, bus_size_t c);
void bs_notimpl_bs_wr_8(void* t, bus_space_handle_t h, bus_size_t o, const uint64_t* b, bus_size_t c);
void bs_notimpl_bs_sm_8(void* t, bus_space_handle_t h, bus_size_t o, uint64_t v, bus_size_t c);
void bs_notimpl_bs_sr_8(void* t, bus_space_handle_t h, bus_size_t o, uint64_t v, bus_size_t c);
void bs_notimpl_bs_c_8(void* t, bus_space_handle_t h1, bus_size_t o1, bus_space_handle_t h2, bus_size_t o2,
                       bus_size_t c);
// ---- The tags of this board.

// The main bus: registers one per 32-bit word.
extern struct bus_space mainbus_bs_tag;
// The host bridge's own registers (the handle is the virtual address),
// and the template of the PCI tags.
extern struct bus_space footbridge_bs_tag;
// PCI I/O space (the handle is the port plus the window at 0xfd200000)
// and PCI memory space (physical 0x80000000 plus the PCI address).
extern struct bus_space footbridge_pci_io_bs_tag;
extern struct bus_space footbridge_pci_mem_bs_tag;
// Fill a tag from footbridge_bs_tag with the given cookie.
void footbridge_create_io_bs_tag(struct bus_space* t, void* cookie);
void footbridge_create_mem_bs_tag(struct bus_space* t, void* cookie);
// Creates the PCI I/O and memory tags; early boot and the bridge's attach.
void footbridge_pci_bs_tag_init(void);

// PCI's view of memory through the bridge's inbound window; its one range
// (RAM start, bus 0x20000000, RAM size) is set by the bridge's attach.
extern struct arm32_bus_dma_tag footbridge_pci_bus_dma_tag;
extern struct arm32_dma_range footbridge_dma_ranges[1];

// ---- Bus DMA calls.

[[nodiscard]] static inline int bus_dmamap_create(bus_dma_tag_t t, bus_size_t size, int nsegs, bus_size_t maxsegsz,
                                                  bus_size_t boundary, int flags, bus_dmamap_t* mapp) {
    return t->dmamap_create(t, size, nsegs, maxsegsz, boundary, flags, mapp);
}
static inline void bus_dmamap_destroy(bus_dma_tag_t t, bus_dmamap_t m) { t->dmamap_destroy(t, m); }
[[nodiscard]] static inline int bus_dmamap_load(bus_dma_tag_t t, bus_dmamap_t m, void* buf, bus_size_t len,
                                                struct proc* p, int flags) {
    return t->dmamap_load(t, m, buf, len, p, flags);
}
[[nodiscard]] static inline int bus_dmamap_load_mbuf(bus_dma_tag_t t, bus_dmamap_t m, struct mbuf* m0,
                                                     int flags) {
    return t->dmamap_load_mbuf(t, m, m0, flags);
}
[[nodiscard]] static inline int bus_dmamap_load_uio(bus_dma_tag_t t, bus_dmamap_t m, struct uio* uio, int flags) {
    return t->dmamap_load_uio(t, m, uio, flags);
}
[[nodiscard]] static inline int bus_dmamap_load_raw(bus_dma_tag_t t, bus_dmamap_t m, bus_dma_segment_t* segs,
                                                    int nsegs, bus_size_t size, int flags) {
    return t->dmamap_load_raw(t, m, segs, nsegs, size, flags);
}
static inline void bus_dmamap_unload(bus_dma_tag_t t, bus_dmamap_t m) { t->dmamap_unload(t, m); }
// Every transfer is bracketed: PRE operations before the device starts,
// POST ones after it has finished; never both in one call.
static inline void bus_dmamap_sync(bus_dma_tag_t t, bus_dmamap_t m, bus_addr_t o, bus_size_t l, int ops) {
    if ((ops & (BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE)) != 0)
        t->dmamap_sync_pre(t, m, o, l, ops);
    else if ((ops & (BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE)) != 0 && t->dmamap_sync_post != nullptr)
        t->dmamap_sync_post(t, m, o, l, ops);
}
[[nodiscard]] static inline int bus_dmamem_alloc(bus_dma_tag_t t, bus_size_t size, bus_size_t align,
                                                 bus_size_t boundary, bus_dma_segment_t* segs, int nsegs,
                                                 int* rsegs, int flags) {
    return t->dmamem_alloc(t, size, align, boundary, segs, nsegs, rsegs, flags);
}
static inline void bus_dmamem_free(bus_dma_tag_t t, bus_dma_segment_t* segs, int nsegs) {
    t->dmamem_free(t, segs, nsegs);
}
[[nodiscard]] static inline int bus_dmamem_map(bus_dma_tag_t t, bus_dma_segment_t* segs, int nsegs, size_t size,
                                               void** kvap, int flags) {
    return t->dmamem_map(t, segs, nsegs, size, kvap, flags);
}
static inline void bus_dmamem_unmap(bus_dma_tag_t t, void* kva, size_t size) { t->dmamem_unmap(t, kva, size); }
static inline paddr_t bus_dmamem_mmap(bus_dma_tag_t t, bus_dma_segment_t* segs, int nsegs, off_t off, int prot,
                                      int flags) {
    return t->dmamem_mmap(t, segs, nsegs, off, prot, flags);
}
[[nodiscard]] static inline int bus_dmatag_subregion(bus_dma_tag_t t, bus_addr_t min_addr, bus_addr_t max_addr,
                                                     bus_dma_tag_t* newtag, int flags) {
    return t->dmatag_subregion(t, min_addr, max_addr, newtag, flags);
}
static inline void bus_dmatag_destroy(bus_dma_tag_t t) { t->dmatag_destroy(t); }

// ---- The generic DMA routines every tag of this board is built from.
// Nothing sleeps with BUS_DMA_NOWAIT.  No locks: a map belongs to one
// driver, which serialises its use.
[[nodiscard]] int _bus_dmamap_create(bus_dma_tag_t t, bus_size_t size, int nsegments, bus_size_t maxsegsz,
                                     bus_size_t boundary, int flags, bus_dmamap_t* mapp);
void _bus_dmamap_destroy(bus_dma_tag_t t, bus_dmamap_t map);
[[nodiscard]] int _bus_dmamap_load(bus_dma_tag_t t, bus_dmamap_t map, void* buf, bus_size_t buflen,
                                   struct proc* p, int flags);
[[nodiscard]] int _bus_dmamap_load_mbuf(bus_dma_tag_t t, bus_dmamap_t map, struct mbuf* m0, int flags);
[[nodiscard]] int _bus_dmamap_load_uio(bus_dma_tag_t t, bus_dmamap_t map, struct uio* uio, int flags);
[[noreturn]] int _bus_dmamap_load_raw(bus_dma_tag_t t, bus_dmamap_t map, bus_dma_segment_t* segs, int nsegs,
                                      bus_size_t size, int flags);
void _bus_dmamap_unload(bus_dma_tag_t t, bus_dmamap_t map);
void _bus_dmamap_sync(bus_dma_tag_t t, bus_dmamap_t map, bus_addr_t offset, bus_size_t len, int ops);
[[nodiscard]] int _bus_dmamem_alloc(bus_dma_tag_t t, bus_size_t size, bus_size_t alignment, bus_size_t boundary,
                                    bus_dma_segment_t* segs, int nsegs, int* rsegs, int flags);
void _bus_dmamem_free(bus_dma_tag_t t, bus_dma_segment_t* segs, int nsegs);
[[nodiscard]] int _bus_dmamem_map(bus_dma_tag_t t, bus_dma_segment_t* segs, int nsegs, size_t size, void** kvap,
                                  int flags);
void _bus_dmamem_unmap(bus_dma_tag_t t, void* kva, size_t size);
paddr_t _bus_dmamem_mmap(bus_dma_tag_t t, bus_dma_segment_t* segs, int nsegs, off_t off, int prot, int flags);
[[nodiscard]] int _bus_dmatag_subregion(bus_dma_tag_t t, bus_addr_t min_addr, bus_addr_t max_addr,
                                        bus_dma_tag_t* newtag, int flags);
void _bus_dmatag_destroy(bus_dma_tag_t t);
// 1 and the page-rounded first intersection of [pa, pa + size) with the
// ranges, or 0.
int arm32_dma_range_intersect(struct arm32_dma_range* ranges, int nranges, paddr_t pa, psize_t size,
                              paddr_t* pap, psize_t* sizep);
// Copies between a bounce buffer and a uio: direction 1 towards buf, 0
// towards the uio.  May yield between a user uio's segments.
[[nodiscard]] int _bus_dma_uiomove(void* buf, struct uio* uio, size_t n, int direction);

// Every slot of a DMA tag filled with the generic routines, for the
// initialisers of the board's tags.
#define _BUS_DMAMAP_FUNCS                                                                            \
    .dmamap_create = _bus_dmamap_create, .dmamap_destroy = _bus_dmamap_destroy,                      \
    .dmamap_load = _bus_dmamap_load, .dmamap_load_mbuf = _bus_dmamap_load_mbuf,                     \
    .dmamap_load_uio = _bus_dmamap_load_uio, .dmamap_load_raw = _bus_dmamap_load_raw,               \
    .dmamap_unload = _bus_dmamap_unload, .dmamap_sync_pre = _bus_dmamap_sync,                       \
    .dmamap_sync_post = _bus_dmamap_sync
#define _BUS_DMAMEM_FUNCS                                                                            \
    .dmamem_alloc = _bus_dmamem_alloc, .dmamem_free = _bus_dmamem_free, .dmamem_map = _bus_dmamem_map, \
    .dmamem_unmap = _bus_dmamem_unmap, .dmamem_mmap = _bus_dmamem_mmap
#define _BUS_DMATAG_FUNCS .dmatag_subregion = _bus_dmatag_subregion, .dmatag_destroy = _bus_dmatag_destroy
