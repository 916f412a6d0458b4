// Instruction cost of one 4 KiB transfer's DMA work on PCI's tag: load,
// pre-write and post-write sync, profiled by tools/bench-kernel.sh
// (bench_bus_dma_load_sync_4k).

#include <machine/bootconfig.h>
#include <machine/param.h>

#include "sys/bus.h"
#include "sys/ktest.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_km.h"

// Kept out of line and with C linkage so that the profiled work stays under one plain symbol name.
extern "C" __attribute__((noinline)) int bench_bus_dma_load_sync_4k(bus_dmamap_t map, void* buf) {
    bus_dma_tag_t t = &footbridge_pci_bus_dma_tag;
    const int error = bus_dmamap_load(t, map, buf, PAGE_SIZE, nullptr, BUS_DMA_NOWAIT);
    // A failed load leaves nothing to sync, so the error goes back before either sync.
    if (error != 0) return error;
    bus_dmamap_sync(t, map, 0, PAGE_SIZE, BUS_DMASYNC_PREWRITE);
    bus_dmamap_sync(t, map, 0, PAGE_SIZE, BUS_DMASYNC_POSTWRITE);
    return 0;
}

KTEST(bench, bus_dma_load_sync_4k) {
    // The range table is global, so its first entry is saved here and put back at the end.
    const struct arm32_dma_range saved = footbridge_dma_ranges[0];
    // Spans physical_start to physical_end, so whichever page the allocation gets is covered.
    footbridge_dma_ranges[0] = {physical_start, 0x20000000, physical_end - physical_start, 0};
    bus_dma_tag_t t = &footbridge_pci_bus_dma_tag;
    bus_dmamap_t map = nullptr;
    KT_ASSERT_EQ(bus_dmamap_create(t, PAGE_SIZE, 1, PAGE_SIZE, 0, BUS_DMA_NOWAIT, &map), 0);
    const vaddr_t va = uvm_km_alloc(kernel_map, PAGE_SIZE, 0, UVM_KMF_WIRED);
    KT_ASSERT_NE(va, 0ul);
    void* buf = reinterpret_cast<void*>(va);
    int failed = 0;
    for (int i = 0; i < 100; i++) failed += bench_bus_dma_load_sync_4k(map, buf) != 0;
    KT_EXPECT_EQ(failed, 0);
    // A single page fits the one segment the map was created with.
    KT_EXPECT_EQ(map->dm_nsegs, 1);
    uvm_km_free(kernel_map, va, PAGE_SIZE, UVM_KMF_WIRED);
    bus_dmamap_destroy(t, map);
    footbridge_dma_ranges[0] = saved;
}
