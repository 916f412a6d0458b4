// The host bridge's bus-space tags: its own registers, and PCI I/O and
// memory space through the bridge's windows; and PCI's DMA tag.

#include <machine/param.h>

#include "arch/arm/bus_md.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/systm.h"

namespace {

constexpr vaddr_t kPciMemWindowVa = 0xfd400000;  // PCI memory below 1 MiB
constexpr bus_addr_t kPciMemWindowSize = 0x100000;
constexpr paddr_t kPciIoPa = 0x7c000000;
constexpr bus_addr_t kPciIoSize = 0x10000;
constexpr bus_addr_t kPciMemLimit = 0x80000000;  // PCI addresses reachable

// The register and I/O tags: the handle is the cookie plus the address
// (the register tag's cookie is 0 and its addresses are virtual).
int footbridge_bs_map(void* t, bus_addr_t bpa, bus_size_t, int, bus_space_handle_t* hp) {
    *hp = reinterpret_cast<bus_space_handle_t>(t) + bpa;
    return 0;
}
void footbridge_bs_unmap(void*, bus_space_handle_t, bus_size_t) {}
int footbridge_bs_subregion(void*, bus_space_handle_t h, bus_size_t o, bus_size_t, bus_space_handle_t* nhp) {
    *nhp = h + o;
    return 0;
}
int footbridge_bs_alloc(void*, bus_addr_t, bus_addr_t, bus_size_t, bus_size_t, bus_size_t, int, bus_addr_t*,
                        bus_space_handle_t*) {
    panic("footbridge_alloc(): Help!");
}
void footbridge_bs_free(void*, bus_space_handle_t, bus_size_t) { panic("footbridge_free(): Help!"); }
void* footbridge_bs_vaddr(void*, bus_space_handle_t h) { return reinterpret_cast<void*>(h); }
void footbridge_bs_barrier(void*, bus_space_handle_t, bus_size_t, bus_size_t, int) {}

paddr_t footbridge_io_bs_mmap(void*, bus_addr_t a, off_t o, int, int) {
    if (a >= kPciIoSize || o < 0 || o > 0xffff || a + static_cast<bus_addr_t>(o) >= kPciIoSize)
        return static_cast<paddr_t>(-1);
    return (a + static_cast<bus_addr_t>(o) + kPciIoPa) >> PAGE_SHIFT;
}

// PCI memory: the first MiB through the fixed window, the rest mapped on
// demand at physical cookie + PCI address.
int footbridge_mem_bs_map(void* t, bus_addr_t bpa, bus_size_t size, int flags, bus_space_handle_t* hp) {
    const bus_addr_t end = (bpa + size + PAGE_MASK) & ~static_cast<bus_addr_t>(PAGE_MASK);
    if (end < kPciMemWindowSize) {
        *hp = bpa + kPciMemWindowVa;
        return 0;
    }
    const bus_addr_t start = bpa & ~static_cast<bus_addr_t>(PAGE_MASK);
    const vaddr_t va = bus_md::kva_alloc(end - start, 0, true);
    if (va == 0) return ENOMEM;
    const bool cacheable = (flags & (BUS_SPACE_MAP_CACHEABLE | BUS_SPACE_MAP_PREFETCHABLE)) != 0;
    const paddr_t base = reinterpret_cast<paddr_t>(t);
    for (bus_addr_t a = start; a < end; a += PAGE_SIZE) bus_md::kenter(va + (a - start), base + a, cacheable);
    bus_md::kupdate();
    *hp = va + (bpa & PAGE_MASK);
    return 0;
}
void footbridge_mem_bs_unmap(void*, bus_space_handle_t h, bus_size_t size) {
    if (h >= kPciMemWindowVa && h < kPciMemWindowVa + kPciMemWindowSize) return;
    const vaddr_t start = h & ~static_cast<vaddr_t>(PAGE_MASK);
    const vaddr_t end = (h + size + PAGE_MASK) & ~static_cast<vaddr_t>(PAGE_MASK);
    bus_md::kremove(start, end - start);
    bus_md::kupdate();
    bus_md::kva_free(start, end - start);
}
paddr_t footbridge_mem_bs_mmap(void*, bus_addr_t a, off_t o, int, int) {
    if (static_cast<int32_t>(a) < 0 || o < 0 || o > 0x7fffffff || a + static_cast<bus_addr_t>(o) >= kPciMemLimit)
        return static_cast<paddr_t>(-1);
    return (a + static_cast<bus_addr_t>(o) + 0x80000000ul) >> PAGE_SHIFT;
}

}  // namespace

struct bus_space footbridge_bs_tag = {
    .bs_cookie = nullptr,
    .bs_map = footbridge_bs_map,
    .bs_unmap = footbridge_bs_unmap,
    .bs_subregion = footbridge_bs_subregion,
    .bs_alloc = footbridge_bs_alloc,
    .bs_free = footbridge_bs_free,
    .bs_vaddr = footbridge_bs_vaddr,
    .bs_mmap = bs_notimpl_bs_mmap,
    .bs_barrier = footbridge_bs_barrier,
    .bs_r_1 = generic_bs_r_1,
    .bs_r_2 = generic_armv4_bs_r_2,
    .bs_r_4 = generic_bs_r_4,
    .bs_r_8 = bs_notimpl_bs_r_8,
    .bs_rm_1 = generic_bs_rm_1,
    .bs_rm_2 = generic_armv4_bs_rm_2,
    .bs_rm_4 = generic_bs_rm_4,
    .bs_rm_8 = bs_notimpl_bs_rm_8,
    .bs_rr_1 = bs_notimpl_bs_rr_1,
    .bs_rr_2 = generic_armv4_bs_rr_2,
    .bs_rr_4 = generic_bs_rr_4,
    .bs_rr_8 = bs_notimpl_bs_rr_8,
    .bs_w_1 = generic_bs_w_1,
    .bs_w_2 = generic_armv4_bs_w_2,
    .bs_w_4 = generic_bs_w_4,
    .bs_w_8 = bs_notimpl_bs_w_8,
    .bs_wm_1 = generic_bs_wm_1,
    .bs_wm_2 = generic_armv4_bs_wm_2,
    .bs_wm_4 = generic_bs_wm_4,
    .bs_wm_8 = bs_notimpl_bs_wm_8,
    .bs_wr_1 = bs_notimpl_bs_wr_1,
    .bs_wr_2 = generic_armv4_bs_wr_2,
    .bs_wr_4 = generic_bs_wr_4,
    .bs_wr_8 = bs_notimpl_bs_wr_8,
    .bs_sm_1 = bs_notimpl_bs_sm_1,
    .bs_sm_2 = bs_notimpl_bs_sm_2,
    .bs_sm_4 = bs_notimpl_bs_sm_4,
    .bs_sm_8 = bs_notimpl_bs_sm_8,
    .bs_sr_1 = bs_notimpl_bs_sr_1,
    .bs_sr_2 = generic_armv4_bs_sr_2,
    .bs_sr_4 = bs_notimpl_bs_sr_4,
    .bs_sr_8 = bs_notimpl_bs_sr_8,
    .bs_c_1 = bs_notimpl_bs_c_1,
    .bs_c_2 = generic_armv4_bs_c_2,
    .bs_c_4 = bs_notimpl_bs_c_4,
    .bs_c_8 = bs_notimpl_bs_c_8,
};

struct bus_space footbridge_pci_io_bs_tag;
struct bus_space footbridge_pci_mem_bs_tag;

void footbridge_create_io_bs_tag(struct bus_space* t, void* cookie) {
    *t = footbridge_bs_tag;
    t->bs_cookie = cookie;
    t->bs_mmap = footbridge_io_bs_mmap;
}

void footbridge_create_mem_bs_tag(struct bus_space* t, void* cookie) {
    *t = footbridge_bs_tag;
    t->bs_cookie = cookie;
    t->bs_map = footbridge_mem_bs_map;
    t->bs_unmap = footbridge_mem_bs_unmap;
    t->bs_mmap = footbridge_mem_bs_mmap;
}

void footbridge_pci_bs_tag_init(void) {
    footbridge_create_io_bs_tag(&footbridge_pci_io_bs_tag, reinterpret_cast<void*>(0xfd200000ul));
    footbridge_create_mem_bs_tag(&footbridge_pci_mem_bs_tag, reinterpret_cast<void*>(0x80000000ul));
}

// PCI sees RAM through the bridge's inbound window, whose one range the
// bridge's attach fills in.
struct arm32_dma_range footbridge_dma_ranges[1];
struct arm32_bus_dma_tag footbridge_pci_bus_dma_tag = {
    .dt_ranges = footbridge_dma_ranges,
    .dt_nranges = 1,
    .dt_cookie = nullptr,
    _BUS_DMAMAP_FUNCS,
    _BUS_DMAMEM_FUNCS,
    _BUS_DMATAG_FUNCS,
    .dt_refs = 0,
    .dt_may_bounce = nullptr,
};
