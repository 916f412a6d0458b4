// ISA DMA through the ISA bus's DMA tag with the emulator's ISA DMA test
// card (--device isadma-test): a buffer in the first 16 MiB goes to the
// card as it is; one above is bounced below and copied back at the end
// (so a missing post-transfer sync loses the data).  With the caches
// modelled and on, the zeroed buffer's dirty lines hide the card's data
// unless the pre-transfer sync cleans and invalidates them.

#include <machine/cpufunc.h>
#include <machine/isa_machdep.h>
#include <machine/pmap.h>

#include "arch/cats/isa_machdep_internal.h"
#include "arch/cats/tests/intr_fixture.h"
#include "dev/isa/isavar.h"
#include "lib/libkern/libkern.h"
#include "sys/ktest.h"
#include "uvm/uvm_km.h"

namespace {

bus_space_handle_t io() { return (bus_space_handle_t)isa_io_bs_tag.bs_cookie; }
uint8_t inb(bus_size_t port) { return bus_space_read_1(&isa_io_bs_tag, io(), port); }
void outb(bus_size_t port, uint8_t v) { bus_space_write_1(&isa_io_bs_tag, io(), port, v); }

constexpr bus_size_t kCard = 0x300;
void card_command(int chan, uint32_t len, uint8_t seed, uint8_t cmd) {
    outb(kCard + 0, (uint8_t)chan);
    outb(kCard + 1, (uint8_t)len);
    outb(kCard + 2, (uint8_t)(len >> 8));
    outb(kCard + 3, (uint8_t)(len >> 16));
    outb(kCard + 4, seed);
    outb(kCard + 5, cmd);
}

constexpr paddr_t kIsaLimit = 0x1000000;

// One round trip on chan: the card writes its pattern into buf, then reads
// it back and checks it.  Returns the bus address the transfer used.
bus_addr_t round_trip(struct isadma_state* st, int chan, uint8_t* buf, uint32_t len, uint8_t seed) {
    libkern::memset(buf, 0, len + 32);
    if (_isa_dmastart(st, chan, buf, len, nullptr, ISADMA_MODE_READ, BUS_DMA_NOWAIT) != 0) return 0;
    const bus_addr_t used = st->isd_dmamaps[chan]->dm_segs[0].ds_addr;
    card_command(chan, len, seed, 1);
    KT_EXPECT_EQ(inb(kCard + 6), 0x03);
    _isa_dmadone(st, chan);
    bool same = true;
    for (uint32_t i = 0; i < len; i++) same &= buf[i] == (uint8_t)(seed + i);
    KT_EXPECT_TRUE(same);
    KT_EXPECT_EQ(buf[len], 0);
    outb(kCard + 5, 0);

    for (uint32_t i = 0; i < len; i++) buf[i] = (uint8_t)(seed + 1 + i);
    if (_isa_dmastart(st, chan, buf, len, nullptr, 0, BUS_DMA_NOWAIT) != 0) return 0;
    card_command(chan, len, (uint8_t)(seed + 1), 2);
    KT_EXPECT_EQ(inb(kCard + 6), 0x07);
    _isa_dmadone(st, chan);
    outb(kCard + 5, 0);
    return used;
}

}  // namespace

KTEST(isa_dma, transfers_through_the_isa_tag_and_bounce_above_16_mib) {
    intr_test::fixture f;
    if (isa_intrq[0].iq_last == nullptr) isa_intr_init();
    isa_dma_init();
    KT_ASSERT_TRUE(isa_bus_dma_tag.dt_ranges == footbridge_isa_dma_ranges);
    KT_ASSERT_TRUE(inb(kCard + 6) != 0xff);
    static struct isadma_state st;
    _isa_dmainit(&st, &isa_io_bs_tag, &isa_bus_dma_tag, nullptr);
    const int chans[] = {3, 6};
    for (int chan : chans) {
        KT_ASSERT_EQ(_isa_drq_alloc(&st, chan), 0);
        KT_ASSERT_EQ(_isa_dmamap_create(&st, chan, PAGE_SIZE, BUS_DMA_NOWAIT), 0);
    }

    // Low memory: the kernel image is in the first 16 MiB.
    alignas(32) static uint8_t low[PAGE_SIZE];
    paddr_t pa = 0;
    KT_ASSERT_TRUE(pmap_extract(pmap_kernel(), (vaddr_t)low, &pa));
    KT_ASSERT_LT(pa, kIsaLimit);
    KT_EXPECT_EQ(round_trip(&st, 3, low, 500, 0x10), (bus_addr_t)pa);

    // A page above 16 MiB must bounce.
    vaddr_t va = 0;
    vaddr_t tries[8] = {};
    for (int i = 0; i < 8; i++) {
        tries[i] = uvm_km_alloc(kernel_map, PAGE_SIZE, 0, UVM_KMF_WIRED);
        KT_ASSERT_TRUE(tries[i] != 0);
        if (pmap_extract(pmap_kernel(), tries[i], &pa) && pa >= kIsaLimit) {
            va = tries[i];
            break;
        }
    }
    KT_ASSERT_TRUE(va != 0);
    auto* high = reinterpret_cast<uint8_t*>(va);
    const bus_addr_t used = round_trip(&st, 6, high, 0x600, 0x22);
    KT_EXPECT_TRUE(used != 0);
    KT_EXPECT_LT(used + 0x600, (bus_addr_t)kIsaLimit);
    for (vaddr_t t : tries)
        if (t != 0) uvm_km_free(kernel_map, t, PAGE_SIZE, UVM_KMF_WIRED);
    for (int chan : chans) {
        _isa_dmamap_destroy(&st, chan);
        (void)_isa_drq_free(&st, chan);
    }
}
