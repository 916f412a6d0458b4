// Bus space over fake memory: the generic accessors, the main bus's
// word-spaced tag, the host bridge's tags and the not-implemented slots.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "sys/bus.h"
#include "sys/errno.h"
#include "tests/host/host_bus_md.h"
#include "tests/host/host_kernel.h"

namespace {

// Runs the bus-space calls on the host, with local arrays standing in for device registers and
// host::bus_md recording the mappings that would be made. Accessor tests turn an array's address
// into a handle, go through a tag and then inspect the array. Mapping tests reset the recorder
// first, so that its counts cover one test only, then compare handles with the recorded physical
// and virtual addresses. Operations a tag does not support are expected to panic with a fixed
// text.
bus_space_handle_t handle_of(const void* p) { return reinterpret_cast<bus_space_handle_t>(p); }

TEST(MainbusSpace, RegistersAreWordsAndHalfWordWritesFillBothHalves) {
    uint32_t regs[4] = {0xdeadbeef, 0xdeadbeef, 0xdeadbeef, 0xdeadbeef};
    const bus_space_handle_t h = handle_of(regs);
    // Register 1 lies 4 bytes in, not 2: offsets on this tag count whole words whatever the access
    // width. The neighbours keep 0xdeadbeef, which would show a wrong stride.
    bus_space_write_2(&mainbus_bs_tag, h, 1, 0x1234);
    EXPECT_EQ(regs[1], 0x12341234u);
    EXPECT_EQ(regs[0], 0xdeadbeefu);
    EXPECT_EQ(regs[2], 0xdeadbeefu);
    regs[2] = 0xabcd5678;
    // A half-word read returns the low half of the register's word, so 0xabcd5678 gives 0x5678.
    EXPECT_EQ(bus_space_read_2(&mainbus_bs_tag, h, 2), 0x5678);
    EXPECT_EQ(bus_space_read_4(&mainbus_bs_tag, h, 2), 0xabcd5678u);
    bus_space_write_4(&mainbus_bs_tag, h, 3, 0x01020304);
    EXPECT_EQ(regs[3], 0x01020304u);

    // A subregion at register 2 is 8 bytes further on.
    bus_space_handle_t sub = 0;
    ASSERT_EQ(bus_space_subregion(&mainbus_bs_tag, h, 2, 4, &sub), 0);
    EXPECT_EQ(sub, h + 8);
    EXPECT_EQ(bus_space_read_4(&mainbus_bs_tag, sub, 0), 0xabcd5678u);

    // Multi-byte writes: each byte a whole word at the one register.
    const uint8_t bytes[3] = {0x81, 0x02, 0xff};
    // All three bytes go to register 0 in turn, so only the last remains, widened to 0x000000ff.
    // Register 1 keeping its earlier value shows that the destination does not advance.
    bus_space_write_multi_1(&mainbus_bs_tag, h, 0, bytes, 3);
    EXPECT_EQ(regs[0], 0xffu);
    EXPECT_EQ(regs[1], 0x12341234u);
}

TEST(MainbusSpace, MapPassesKernelAddressesAboveTheImageBaseOnly) {
    host::bus_md_reset();
    bus_space_handle_t h = 0;
    // One byte above the base is enough for the address to come back unchanged as the handle, with
    // no mapping entered.
    ASSERT_EQ(bus_space_map(&mainbus_bs_tag, 0xf0000001, 0x10, 0, &h), 0);
    EXPECT_EQ(h, 0xf0000001u);
    EXPECT_TRUE(host::bus_md_kenters().empty());

    // 0xf0000000 itself is a bus address like any other: mapped, uncached.
    ASSERT_EQ(bus_space_map(&mainbus_bs_tag, 0xf0000000, 0x10, 0, &h), 0);
    ASSERT_EQ(host::bus_md_kenters().size(), 1u);
    EXPECT_EQ(host::bus_md_kenters()[0].pa, 0xf0000000u);
    EXPECT_FALSE(host::bus_md_kenters()[0].cacheable);
    EXPECT_EQ(h, host::bus_md_kenters()[0].va);
    host::bus_md_reset();
}

TEST(MainbusSpace, MapCoversWholePagesAndKeepsTheOffset) {
    host::bus_md_reset();
    bus_space_handle_t h = 0;
    // [0x40000ff0, 0x40001010) touches two pages.
    ASSERT_EQ(bus_space_map(&mainbus_bs_tag, 0x40000ff0, 0x20, BUS_SPACE_MAP_CACHEABLE, &h), 0);
    const auto& k = host::bus_md_kenters();
    // Start rounds down to 0x40000000 and end rounds up from 0x40001010 to 0x40002000, giving two
    // pages. The handle then adds back the 0xff0 that rounding removed.
    ASSERT_EQ(k.size(), 2u);
    EXPECT_EQ(k[0].pa, 0x40000000u);
    EXPECT_EQ(k[1].pa, 0x40001000u);
    EXPECT_EQ(k[1].va, k[0].va + 0x1000);
    EXPECT_TRUE(k[0].cacheable);
    EXPECT_EQ(h, k[0].va + 0xff0);
    EXPECT_GE(host::bus_md_updates(), 1);
    host::bus_md_reset();
}

TEST(MainbusSpace, MapWithoutVirtualSpaceFailsAndMapsNothing) {
    host::bus_md_reset();
    host::bus_md_fail_kva(true);
    // A recognisable value, to prove that a failed map leaves the caller's handle alone.
    bus_space_handle_t h = 0x5555;
    EXPECT_EQ(bus_space_map(&mainbus_bs_tag, 0x40000000, 0x3000, 0, &h), ENOMEM);
    EXPECT_TRUE(host::bus_md_kenters().empty());
    EXPECT_EQ(host::bus_md_kva_live(), 0u);
    EXPECT_EQ(h, 0x5555u);
    host::bus_md_reset();
}

TEST(MainbusSpace, MmapIsThePageNumber) {
    // 0x40001000 + 0x2fff is 0x40003fff; dropping the 12 offset bits leaves page 0x40003.
    EXPECT_EQ(bus_space_mmap(&mainbus_bs_tag, 0x40001000, 0x2fff, 0, 0), 0x40003u);
}

TEST(MainbusSpace, AllocAndFreePanic) {
    bus_addr_t a;
    bus_space_handle_t h;
    HOST_EXPECT_PANIC((void)bus_space_alloc(&mainbus_bs_tag, 0, 0x1000, 4, 4, 0, 0, &a, &h),
                      "mainbus_bs_alloc(): Help!");
    HOST_EXPECT_PANIC(bus_space_free(&mainbus_bs_tag, 0, 4), "mainbus_bs_free(): Help!");
    EXPECT_EQ(bus_space_vaddr(&mainbus_bs_tag, 0x1234), nullptr);
}

// The unsupported slots name themselves and point at their saved
// arguments.
TEST(BusSpaceNotimpl, PanicsNameTheOperation) {
    uint64_t buf[2];
    // The expected text stops at 0x because the address after it is not fixed. The name's ending
    // gives operation and width, so a slot wired to the wrong stub would fail here.
    HOST_EXPECT_PANIC((void)bus_space_read_8(&mainbus_bs_tag, 0x1000, 0), "bs_notimpl_r_8: args at 0x");
    HOST_EXPECT_PANIC(bus_space_write_region_4(&mainbus_bs_tag, 0x1000, 0, nullptr, 1), "bs_notimpl_wr_4: args at 0x");
    HOST_EXPECT_PANIC(bus_space_read_multi_8(&footbridge_bs_tag, 0x1000, 0, buf, 1), "bs_notimpl_rm_8: args at 0x");
    HOST_EXPECT_PANIC(bus_space_copy_region_1(&footbridge_bs_tag, 0x1000, 0, 0x2000, 0, 1), "bs_notimpl_c_1: args at 0x");
    HOST_EXPECT_PANIC(bus_space_set_multi_2(&mainbus_bs_tag, 0x1000, 0, 7, 1), "bs_notimpl_sm_2: args at 0x");
    HOST_EXPECT_PANIC((void)bus_space_mmap(&footbridge_bs_tag, 0, 0, 0, 0), "bs_notimpl_mmap: args at 0x");
}

// Copies between overlapping regions give the source's values at the
// destination, whichever way they overlap.
TEST(GenericSpace, CopyRegion2HandlesOverlapBothWays) {
    struct Case {
        // Counted in 16-bit values; the bus call takes byte offsets, hence the doubling there,
        // while its count stays in values.
        size_t src, dst, count;
    };
    const Case cases[] = {
        {0, 1, 6},  // destination one value above the source: backward
        {3, 0, 6},  // destination below: forward
        {2, 2, 4},  // the same region
        {0, 4, 0},  // nothing
        {0, 8, 4},  // apart
    };
    for (const Case& c : cases) {
        uint16_t mem[16], want[16];
        for (int i = 0; i < 16; i++) mem[i] = static_cast<uint16_t>(0x100 + i);
        memcpy(want, mem, sizeof mem);
        // The expected result must be built before the bus copy changes mem. Comparing all 16
        // values afterwards also catches writes outside the destination.
        memmove(&want[c.dst], &mem[c.src], c.count * 2);
        bus_space_copy_region_2(&footbridge_bs_tag, handle_of(mem), c.src * 2, handle_of(mem), c.dst * 2, c.count);
        EXPECT_EQ(memcmp(mem, want, sizeof mem), 0) << "src " << c.src << " dst " << c.dst << " count " << c.count;
    }
}

TEST(GenericSpace, MultiRegionAndSetAccessesStrideByTheirWidth) {
    uint16_t mem[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const bus_space_handle_t h = handle_of(mem);
    uint16_t got[3];
    // A multi read stays at byte offset 2 and returns mem[1] each time, while the region read
    // below advances and ends at mem[3], which is 4.
    bus_space_read_multi_2(&footbridge_bs_tag, h, 2, got, 3);
    EXPECT_EQ(got[0], 2);
    EXPECT_EQ(got[2], 2);
    bus_space_read_region_2(&footbridge_bs_tag, h, 2, got, 3);
    EXPECT_EQ(got[2], 4);
    // Byte offset 8 is mem[4], so three values fill mem[4] to mem[6]; the checks on mem[3] and
    // mem[7] guard both ends.
    bus_space_set_region_2(&footbridge_bs_tag, h, 8, 0x77, 3);
    EXPECT_EQ(mem[3], 4);
    EXPECT_EQ(mem[4], 0x77);
    EXPECT_EQ(mem[6], 0x77);
    EXPECT_EQ(mem[7], 8);
    const uint32_t vals[2] = {0x11223344, 0x55667788};
    uint32_t words[3] = {};
    bus_space_write_multi_4(&footbridge_bs_tag, handle_of(words), 4, vals, 2);
    EXPECT_EQ(words[1], 0x55667788u);
    EXPECT_EQ(words[2], 0u);
}

TEST(GenericSpace, SwapFormsReverseEachValue) {
    uint32_t w = 0;
    generic_bs_w_4_swap(nullptr, handle_of(&w), 0, 0x11223344);
    EXPECT_EQ(w, 0x44332211u);
    EXPECT_EQ(generic_bs_r_4_swap(nullptr, handle_of(&w), 0), 0x11223344u);
    uint16_t hw[2] = {0x1234, 0xabcd};
    uint16_t out[2];
    // Bytes are swapped within each half-word, and the order of the half-words is kept.
    generic_armv4_bs_rr_2_swap(nullptr, handle_of(hw), 0, out, 2);
    EXPECT_EQ(out[0], 0x3412);
    EXPECT_EQ(out[1], 0xcdab);
}

TEST(FootbridgeSpace, PciTagsComeFromTheTemplate) {
    // The PCI tags are filled in at run time, so this has to come before any use of them.
    footbridge_pci_bs_tag_init();
    bus_space_handle_t h = 0;
    ASSERT_EQ(bus_space_map(&footbridge_pci_io_bs_tag, 0x3f8, 8, 0, &h), 0);
    EXPECT_EQ(h, 0xfd2003f8u);
    EXPECT_EQ(footbridge_pci_io_bs_tag.bs_r_2, footbridge_bs_tag.bs_r_2);
    // I/O mmap: within the 64 KiB only.
    EXPECT_EQ(bus_space_mmap(&footbridge_pci_io_bs_tag, 0x1000, 0x10, 0, 0), (0x7c001010ul >> 12));
    // 0xfff0 + 0x10 is 0x10000, the first address past the I/O space, so the sum of address and
    // offset is what gets checked.
    EXPECT_EQ(bus_space_mmap(&footbridge_pci_io_bs_tag, 0xfff0, 0x10, 0, 0), static_cast<paddr_t>(-1));
    // Memory mmap: PCI addresses below 2 GiB.
    EXPECT_EQ(bus_space_mmap(&footbridge_pci_mem_bs_tag, 0x1000000, 0x2000, 0, 0), (0x81002000ul >> 12));
    // The sum is exactly 0x80000000, so the limit itself is already refused.
    EXPECT_EQ(bus_space_mmap(&footbridge_pci_mem_bs_tag, 0x7ffff000, 0x1000, 0, 0), static_cast<paddr_t>(-1));
    HOST_EXPECT_PANIC((void)bus_space_alloc(&footbridge_pci_io_bs_tag, 0, 1, 1, 1, 0, 0, nullptr, nullptr),
                      "footbridge_alloc(): Help!");
}

TEST(FootbridgeSpace, MemoryBelowOneMegabyteUsesTheFixedWindow) {
    host::bus_md_reset();
    footbridge_pci_bs_tag_init();
    bus_space_handle_t h = 0;
    // The range ends at 0xc0000, below 1 MiB, so the handle is simply 0xfd400000 + 0xa0000 and no
    // page is entered.
    ASSERT_EQ(bus_space_map(&footbridge_pci_mem_bs_tag, 0xa0000, 0x20000, 0, &h), 0);
    EXPECT_EQ(h, 0xfd4a0000u);
    EXPECT_TRUE(host::bus_md_kenters().empty());
    bus_space_unmap(&footbridge_pci_mem_bs_tag, h, 0x20000);

    // Ending at exactly 1 MiB: new virtual space, pages at 0x80000000 + PCI address.
    ASSERT_EQ(bus_space_map(&footbridge_pci_mem_bs_tag, 0xff000, 0x1000, 0, &h), 0);
    ASSERT_EQ(host::bus_md_kenters().size(), 1u);
    EXPECT_EQ(host::bus_md_kenters()[0].pa, 0x800ff000u);
    EXPECT_FALSE(host::bus_md_kenters()[0].cacheable);
    EXPECT_EQ(host::bus_md_kva_live(), 1u);
    // Unlike the fixed window, this mapping owns virtual space, and unmapping must give it back.
    bus_space_unmap(&footbridge_pci_mem_bs_tag, h, 0x1000);
    EXPECT_EQ(host::bus_md_kva_live(), 0u);
    host::bus_md_reset();
}

}  // namespace
