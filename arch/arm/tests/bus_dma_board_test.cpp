// Bus DMA on the board, through PCI's tag: the "device" is an uncached
// alias of the buffer's pages, which sees memory as a bus master would.
// With the SA-110's caches modelled (--cache strict) a missing write-back
// or invalidate shows as wrong data here.

#include <machine/armreg.h>
#include <machine/bootconfig.h>
#include <machine/cpufunc.h>
#include <machine/param.h>

#include "arch/arm/bus_md.h"
#include "arch/arm/tests/dcache_on.h"
#include "sys/bus.h"
#include "sys/ktest.h"

namespace {

constexpr bus_size_t kLen = PAGE_SIZE;

// DMA memory mapped cacheable, a map loaded with it, and the device's
// uncached view of the same page; the bridge's window as the bridge's
// attach sets it, for as long as the test runs.
struct DmaPage {
    dcache_on dcache;
    bus_dma_tag_t t = &footbridge_pci_bus_dma_tag;
    struct arm32_dma_range saved = footbridge_dma_ranges[0];
    bus_dma_segment_t seg = {};
    int nsegs = 0;
    volatile uint8_t* cpu = nullptr;
    volatile uint8_t* dev = nullptr;
    bus_dmamap_t map = nullptr;
    bool ok = false;

    DmaPage() {
        footbridge_dma_ranges[0] = {physical_start, 0x20000000, physical_end - physical_start, 0};
        if (bus_dmamem_alloc(t, kLen, PAGE_SIZE, 0, &seg, 1, &nsegs, BUS_DMA_NOWAIT) != 0) return;
        void* kva = nullptr;
        if (bus_dmamem_map(t, &seg, 1, kLen, &kva, BUS_DMA_NOWAIT) != 0) return;
        cpu = static_cast<volatile uint8_t*>(kva);
        const vaddr_t va = bus_md::kva_alloc(kLen, 0, true);
        if (va == 0) return;
        bus_md::kenter(va, seg.ds_addr, false);
        bus_md::kupdate();
        dev = reinterpret_cast<volatile uint8_t*>(va);
        if (bus_dmamap_create(t, kLen, 1, kLen, 0, BUS_DMA_NOWAIT, &map) != 0) return;
        ok = true;
    }
    ~DmaPage() {
        if (map != nullptr) bus_dmamap_destroy(t, map);
        if (dev != nullptr) {
            bus_md::kremove(reinterpret_cast<vaddr_t>(dev), kLen);
            bus_md::kupdate();
            bus_md::kva_free(reinterpret_cast<vaddr_t>(dev), kLen);
        }
        if (cpu != nullptr) bus_dmamem_unmap(t, const_cast<uint8_t*>(cpu), kLen);
        if (nsegs != 0) bus_dmamem_free(t, &seg, 1);
        footbridge_dma_ranges[0] = saved;
    }
    // The CPU reads every line, so the page sits in the data cache.
    void warm() {
        unsigned sum = 0;
        for (bus_size_t i = 0; i < kLen; i += 4) sum += cpu[i];
        (void)sum;
    }
    DmaPage(const DmaPage&) = delete;
    DmaPage& operator=(const DmaPage&) = delete;
};

bool all(volatile uint8_t* p, bus_size_t from, bus_size_t to, uint8_t v) {
    for (bus_size_t i = from; i < to; i++)
        if (p[i] != v) return false;
    return true;
}

}  // namespace

KTEST(bus_dma, pci_tag_sees_ram_through_the_inbound_window) {
    DmaPage d;
    KT_ASSERT_TRUE(d.ok);
    KT_ASSERT_EQ(bus_dmamap_load(d.t, d.map, const_cast<uint8_t*>(d.cpu), kLen, nullptr, BUS_DMA_NOWAIT), 0);
    KT_ASSERT_EQ(d.map->dm_nsegs, 1);
    KT_EXPECT_EQ(d.map->dm_segs[0].ds_addr, d.seg.ds_addr - physical_start + 0x20000000);
    KT_EXPECT_EQ(d.map->dm_mapsize, kLen);
    bus_dmamap_unload(d.t, d.map);
}

// Memory to device: what the CPU wrote is in memory once pre-write is done.
KTEST(bus_dma, prewrite_writes_back_what_the_cpu_wrote) {
    DmaPage d;
    KT_ASSERT_TRUE(d.ok);
    for (bus_size_t i = 0; i < kLen; i++) d.dev[i] = 0x11;
    d.warm();
    for (bus_size_t i = 0; i < kLen; i++) d.cpu[i] = 0x5a;
    KT_ASSERT_EQ(bus_dmamap_load(d.t, d.map, const_cast<uint8_t*>(d.cpu), kLen, nullptr, BUS_DMA_NOWAIT), 0);
    bus_dmamap_sync(d.t, d.map, 0, kLen, BUS_DMASYNC_PREWRITE);
    KT_EXPECT_TRUE(all(d.dev, 0, kLen, 0x5a));
    bus_dmamap_sync(d.t, d.map, 0, kLen, BUS_DMASYNC_POSTWRITE);
    bus_dmamap_unload(d.t, d.map);
}

// Device to memory: after pre-read and post-read the CPU reads what the
// device wrote, and data the CPU wrote into the lines shared with the
// buffer's ends is neither lost nor overwritten.
KTEST(bus_dma, preread_invalidates_but_keeps_shared_lines) {
    DmaPage d;
    KT_ASSERT_TRUE(d.ok);
    for (bus_size_t i = 0; i < kLen; i++) d.dev[i] = 0x11;
    d.warm();
    // The buffer: [0x104, 0xefc), both ends inside a cache line.
    constexpr bus_size_t from = 0x104, to = 0xefc;
    d.cpu[from - 1] = 0xc1;  // the CPU's, dirty in the first line
    d.cpu[to] = 0xc2;        // and in the last
    KT_ASSERT_EQ(bus_dmamap_load(d.t, d.map, const_cast<uint8_t*>(d.cpu) + from, to - from, nullptr,
                                 BUS_DMA_NOWAIT),
                 0);
    bus_dmamap_sync(d.t, d.map, 0, to - from, BUS_DMASYNC_PREREAD);
    for (bus_size_t i = from; i < to; i++) d.dev[i] = 0xd7;
    cpu_drain_writebuf();
    bus_dmamap_sync(d.t, d.map, 0, to - from, BUS_DMASYNC_POSTREAD);
    KT_EXPECT_TRUE(all(d.cpu, from, to, 0xd7));
    KT_EXPECT_EQ(d.cpu[from - 1], 0xc1);
    KT_EXPECT_EQ(d.cpu[to], 0xc2);
    KT_EXPECT_EQ(d.dev[from - 1], 0xc1);
    KT_EXPECT_EQ(d.dev[to], 0xc2);
    bus_dmamap_unload(d.t, d.map);
}

// On this CPU a pre-read's whole lines are written back as they are
// invalidated: bytes the CPU put in the buffer that the device then
// leaves alone (a chip filling only part of a fresh chain) are kept.
KTEST(bus_dma, preread_keeps_what_the_cpu_wrote_in_its_whole_lines) {
    DmaPage d;
    KT_ASSERT_TRUE(d.ok);
    for (bus_size_t i = 0; i < kLen; i++) d.dev[i] = 0x11;
    d.warm();
    constexpr bus_size_t from = 0x100, to = 0x300, kept = 0x200, kept_end = 0x240;
    for (bus_size_t i = kept; i < kept_end; i++) d.cpu[i] = 0x5a;
    KT_ASSERT_EQ(bus_dmamap_load(d.t, d.map, const_cast<uint8_t*>(d.cpu) + from, to - from, nullptr,
                                 BUS_DMA_NOWAIT),
                 0);
    bus_dmamap_sync(d.t, d.map, 0, to - from, BUS_DMASYNC_PREREAD);
    for (bus_size_t i = from; i < to; i++)
        if (i < kept || i >= kept_end) d.dev[i] = 0xd7;
    cpu_drain_writebuf();
    bus_dmamap_sync(d.t, d.map, 0, to - from, BUS_DMASYNC_POSTREAD);
    KT_EXPECT_TRUE(all(d.cpu, from, kept, 0xd7));
    KT_EXPECT_TRUE(all(d.cpu, kept, kept_end, 0x5a));
    KT_EXPECT_TRUE(all(d.cpu, kept_end, to, 0xd7));
    KT_EXPECT_TRUE(all(d.dev, kept, kept_end, 0x5a));
    bus_dmamap_unload(d.t, d.map);
}

// A sync of part of a one-segment buffer works on that part of it: a
// receive cluster's descriptor and its frame are synced apart.
KTEST(bus_dma, partial_sync_covers_its_own_range) {
    DmaPage d;
    KT_ASSERT_TRUE(d.ok);
    constexpr bus_size_t off = 0x202, len = 0x5fc;
    for (bus_size_t i = 0; i < kLen; i++) d.dev[i] = 0x11;
    d.warm();
    for (bus_size_t i = off; i < off + len; i++) d.cpu[i] = 0x5a;
    KT_ASSERT_EQ(bus_dmamap_load(d.t, d.map, const_cast<uint8_t*>(d.cpu), kLen, nullptr, BUS_DMA_NOWAIT), 0);
    KT_ASSERT_EQ(d.map->dm_nsegs, 1);
    bus_dmamap_sync(d.t, d.map, off, len, BUS_DMASYNC_PREWRITE);
    KT_EXPECT_TRUE(all(d.dev, off, off + len, 0x5a));
    bus_dmamap_sync(d.t, d.map, off, len, BUS_DMASYNC_POSTWRITE);

    d.warm();
    bus_dmamap_sync(d.t, d.map, off, len, BUS_DMASYNC_PREREAD);
    for (bus_size_t i = off; i < off + len; i++) d.dev[i] = 0xd7;
    cpu_drain_writebuf();
    bus_dmamap_sync(d.t, d.map, off, len, BUS_DMASYNC_POSTREAD);
    KT_EXPECT_TRUE(all(d.cpu, off, off + len, 0xd7));
    bus_dmamap_unload(d.t, d.map);
}
