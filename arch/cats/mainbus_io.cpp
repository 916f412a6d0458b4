// The main bus's tag: device registers one per 32-bit word, so register
// n of a device lives at handle + 4 n.  The few slots its devices need
// are here; every other one is the not-implemented stub.

#include <machine/blockio.h>
#include <machine/param.h>

#include "arch/arm/bus_md.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/systm.h"

namespace {

// The offset counts registers, not bytes: offset 3 is the word at h + 12.
inline volatile uint32_t* word_at(bus_space_handle_t h, bus_size_t o) {
    return reinterpret_cast<volatile uint32_t*>(h + 4 * o);
}

// Maps the whole pages around the range and keeps the offset within the page in the handle. With 4
// KiB pages, bpa 0x10000ffc and size 8 take two pages from 0x10000000, and the handle is va +
// 0xffc. The size is in bytes although the accessors scale their offsets by 4, so n registers need
// 4 n.
int mainbus_bs_map(void*, bus_addr_t bpa, bus_size_t size, int flags, bus_space_handle_t* hp) {
    // The kernel's own addresses (image and device windows) are mapped
    // already.
    if (bpa > 0xf0000000ul) {
        *hp = bpa;
        // No pages are entered here, so size and flags have no effect on this path.
        return 0;
    }
    const paddr_t start = bpa & ~static_cast<paddr_t>(PAGE_MASK);
    const paddr_t end = (bpa + size + PAGE_MASK) & ~static_cast<paddr_t>(PAGE_MASK);
    const vaddr_t va = bus_md::kva_alloc(end - start, 0, true);
    // On this failure *hp is left unwritten.
    if (va == 0) return ENOMEM;
    // Either flag gives a cacheable mapping; device registers must be mapped with neither, or
    // accesses may stop at the cache.
    const bool cacheable = (flags & (BUS_SPACE_MAP_CACHEABLE | BUS_SPACE_MAP_PREFETCHABLE)) != 0;
    for (paddr_t pa = start; pa < end; pa += PAGE_SIZE) bus_md::kenter(va + (pa - start), pa, cacheable);
    // Runs once after the last page is entered and before the caller gets a handle to use.
    bus_md::kupdate();
    *hp = va + (bpa & PAGE_MASK);
    return 0;
}

// The virtual space of a mapping is kept: main-bus devices are mapped
// once, for good.
void mainbus_bs_unmap(void*, bus_space_handle_t, bus_size_t) {}

// Scales the offset as the accessors do, so register n of the subregion is register o + n of the
// parent: o = 2 and n = 3 reach h + 20, register 5. The size is not checked.
int mainbus_bs_subregion(void*, bus_space_handle_t h, bus_size_t o, bus_size_t, bus_space_handle_t* nhp) {
    *nhp = h + 4 * o;
    return 0;
}

int mainbus_bs_alloc(void*, bus_addr_t, bus_addr_t, bus_size_t, bus_size_t, bus_size_t, int, bus_addr_t*,
                     bus_space_handle_t*) {
    panic("mainbus_bs_alloc(): Help!");
}
void mainbus_bs_free(void*, bus_space_handle_t, bus_size_t) { panic("mainbus_bs_free(): Help!"); }

// Returns a page frame number, not an address. Here the offset is in bytes and is not scaled by 4:
// with 4 KiB pages, a = 0x42000000 and o = 0x1000 give 0x42001.
paddr_t mainbus_bs_mmap(void*, bus_addr_t a, off_t o, int, int) {
    return static_cast<paddr_t>((a + static_cast<bus_addr_t>(o)) >> PAGE_SHIFT);
}

// Does nothing, so a driver gets no ordering from it beyond that of the volatile accesses and the
// mapping itself.
void mainbus_bs_barrier(void*, bus_space_handle_t, bus_size_t, bus_size_t, int) {}

// A true byte access to the lowest address of the register's word, unlike the 16-bit read, which
// loads the whole word.
uint8_t mainbus_bs_r_1(void*, bus_space_handle_t h, bus_size_t o) {
    return *reinterpret_cast<volatile uint8_t*>(h + 4 * o);
}
uint16_t mainbus_bs_r_2(void*, bus_space_handle_t h, bus_size_t o) {
    // The load is 32 bits wide; the upper half is dropped.
    return static_cast<uint16_t>(*word_at(h, o) & 0xffff);
}
uint32_t mainbus_bs_r_4(void*, bus_space_handle_t h, bus_size_t o) { return *word_at(h, o); }

void mainbus_bs_w_1(void*, bus_space_handle_t h, bus_size_t o, uint8_t v) {
    *reinterpret_cast<volatile uint8_t*>(h + 4 * o) = v;
}
// Both halves: a device wired to either half of the bus sees the value.
void mainbus_bs_w_2(void*, bus_space_handle_t h, bus_size_t o, uint16_t v) { *word_at(h, o) = v * 0x10001u; }
void mainbus_bs_w_4(void*, bus_space_handle_t h, bus_size_t o, uint32_t v) { *word_at(h, o) = v; }

// The count is in 16-bit items, and each comes from the same register while b advances.
void mainbus_bs_rm_2(void*, bus_space_handle_t h, bus_size_t o, uint16_t* b, bus_size_t c) {
    insw16(static_cast<u_int>(h + 4 * o), b, static_cast<u_int>(c));
}
void mainbus_bs_wm_1(void*, bus_space_handle_t h, bus_size_t o, const uint8_t* b, bus_size_t c) {
    // The pointer stays on one register. Each byte goes out as a zero-extended 32-bit store, 0x41
    // as 0x00000041, where the single-byte write stores just a byte.
    volatile uint32_t* p = word_at(h, o);
    while (c-- > 0) *p = *b++;
}
void mainbus_bs_wm_2(void*, bus_space_handle_t h, bus_size_t o, const uint16_t* b, bus_size_t c) {
    outsw16(static_cast<u_int>(h + 4 * o), b, static_cast<u_int>(c));
}

}  // namespace

// The cookie is null because the functions above ignore it. Drivers on this bus are limited to
// single accesses of 1, 2 and 4 bytes, multi reads of 2 bytes and multi writes of 1 and 2; region,
// set and copy operations end in the stubs.
struct bus_space mainbus_bs_tag = {
    .bs_cookie = nullptr,
    .bs_map = mainbus_bs_map,
    .bs_unmap = mainbus_bs_unmap,
    .bs_subregion = mainbus_bs_subregion,
    .bs_alloc = mainbus_bs_alloc,
    .bs_free = mainbus_bs_free,
    .bs_vaddr = nullptr,
    .bs_mmap = mainbus_bs_mmap,
    .bs_barrier = mainbus_bs_barrier,
    .bs_r_1 = mainbus_bs_r_1,
    .bs_r_2 = mainbus_bs_r_2,
    .bs_r_4 = mainbus_bs_r_4,
    .bs_r_8 = bs_notimpl_bs_r_8,
    .bs_rm_1 = bs_notimpl_bs_rm_1,
    .bs_rm_2 = mainbus_bs_rm_2,
    .bs_rm_4 = bs_notimpl_bs_rm_4,
    .bs_rm_8 = bs_notimpl_bs_rm_8,
    .bs_rr_1 = bs_notimpl_bs_rr_1,
    .bs_rr_2 = bs_notimpl_bs_rr_2,
    .bs_rr_4 = bs_notimpl_bs_rr_4,
    .bs_rr_8 = bs_notimpl_bs_rr_8,
    .bs_w_1 = mainbus_bs_w_1,
    .bs_w_2 = mainbus_bs_w_2,
    .bs_w_4 = mainbus_bs_w_4,
    .bs_w_8 = bs_notimpl_bs_w_8,
    .bs_wm_1 = mainbus_bs_wm_1,
    .bs_wm_2 = mainbus_bs_wm_2,
    .bs_wm_4 = bs_notimpl_bs_wm_4,
    .bs_wm_8 = bs_notimpl_bs_wm_8,
    .bs_wr_1 = bs_notimpl_bs_wr_1,
    .bs_wr_2 = bs_notimpl_bs_wr_2,
    .bs_wr_4 = bs_notimpl_bs_wr_4,
    .bs_wr_8 = bs_notimpl_bs_wr_8,
    .bs_sm_1 = bs_notimpl_bs_sm_1,
    .bs_sm_2 = bs_notimpl_bs_sm_2,
    .bs_sm_4 = bs_notimpl_bs_sm_4,
    .bs_sm_8 = bs_notimpl_bs_sm_8,
    .bs_sr_1 = bs_notimpl_bs_sr_1,
    .bs_sr_2 = bs_notimpl_bs_sr_2,
    .bs_sr_4 = bs_notimpl_bs_sr_4,
    .bs_sr_8 = bs_notimpl_bs_sr_8,
    .bs_c_1 = bs_notimpl_bs_c_1,
    .bs_c_2 = bs_notimpl_bs_c_2,
    .bs_c_4 = bs_notimpl_bs_c_4,
    .bs_c_8 = bs_notimpl_bs_c_8,
};
