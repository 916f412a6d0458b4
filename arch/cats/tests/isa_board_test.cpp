// The ISA glue on the board: the controllers' initialisation words, the
// masks and edge/level control as handlers come and go, the dispatch of
// acknowledged vectors, the DS1687 clock, and i8237 transfers with the
// emulator's ISA DMA test card (--device isadma-test: port 0x300, IRQ 5;
// emu/dev/chipset/isa_dma_tester.h).

#include <machine/frame.h>
#include <machine/intr.h>
#include <machine/pmap.h>

#include "arch/cats/cy82c693.h"
#include "arch/cats/ds1687rtc.h"
#include "arch/cats/footbridge_intr.h"
#include "arch/cats/isa_machdep_internal.h"
#include "arch/cats/pciide_machdep.h"
#include "arch/cats/tests/intr_fixture.h"
#include "dev/isa/isavar.h"
#include "kern/tests/time_test_support.h"
#include "lib/libkern/libkern.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/clock.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/once.h"
#include "sys/rnd.h"

#include <machine/cpufunc.h>

using time_test::log_capture;

namespace {

bus_space_handle_t io() { return (bus_space_handle_t)isa_io_bs_tag.bs_cookie; }
uint8_t inb(bus_size_t port) { return bus_space_read_1(&isa_io_bs_tag, io(), port); }
void outb(bus_size_t port, uint8_t v) { bus_space_write_1(&isa_io_bs_tag, io(), port, v); }

// The controllers are set up once, as cpu_configure does.
// The bus's drivers register entropy sources as they attach, which these
// tests do before start-up reaches the randomness subsystem.
void isa_ready() {
    if (isa_intrq[0].iq_last == nullptr) isa_intr_init();
    if (!rnd_ready) rnd_init();
}

// The test card.
constexpr bus_size_t kCard = 0x300;
constexpr int kCardIrq = 5;
bool card_present() { return inb(kCard + 6) != 0xff; }
void card_command(int chan, uint32_t len, uint8_t seed, uint8_t cmd) {
    outb(kCard + 0, (uint8_t)chan);
    outb(kCard + 1, (uint8_t)len);
    outb(kCard + 2, (uint8_t)(len >> 8));
    outb(kCard + 3, (uint8_t)(len >> 16));
    outb(kCard + 4, seed);
    outb(kCard + 5, cmd);
}

// Writes through the I/O tag, recorded and passed on.
struct port_write {
    uint16_t port;
    uint8_t value;
};
port_write recorded[32];
unsigned nrecorded;
void (*real_w_1)(void*, bus_space_handle_t, bus_size_t, uint8_t);
void recording_w_1(void* t, bus_space_handle_t h, bus_size_t o, uint8_t v) {
    if (nrecorded < 32) recorded[nrecorded] = {(uint16_t)(h + o - io()), v};
    nrecorded++;
    real_w_1(t, h, o, v);
}

struct handler_log {
    int calls;
    void* arg_seen;
    int level_seen;
    int result;
};
int logging_handler(void* arg) {
    auto* l = static_cast<handler_log*>(arg);
    l->calls++;
    l->level_seen = curcpu()->ci_cpl;
    return l->result;
}
struct trapframe* frame_seen;
int frame_handler(void* arg) {
    frame_seen = static_cast<struct trapframe*>(arg);
    return 1;
}
// The card's handler: takes its interrupt away.
int card_handler(void* arg) {
    auto* l = static_cast<handler_log*>(arg);
    l->calls++;
    l->level_seen = curcpu()->ci_cpl;
    outb(kCard + 5, 0);
    return 1;
}

}  // namespace

KTEST(isa, controllers_get_their_initialisation_words_in_order) {
    intr_test::fixture f;
    isa_ready();
    real_w_1 = isa_io_bs_tag.bs_w_1;
    isa_io_bs_tag.bs_w_1 = recording_w_1;
    nrecorded = 0;
    isa_icu_program();
    isa_io_bs_tag.bs_w_1 = real_w_1;
    // The set-up leaves everything masked; put the masks back.
    outb(0x21, (uint8_t)imen);
    outb(0xa1, (uint8_t)(imen >> 8));
    const port_write want[] = {
        {0x20, 0x11}, {0x21, 0x20}, {0x21, 0x04}, {0x21, 0x03}, {0x21, 0xff}, {0x20, 0x68}, {0x20, 0x0a},
        {0xa0, 0x11}, {0xa1, 0x28}, {0xa1, 0x02}, {0xa1, 0x03}, {0xa1, 0xff}, {0xa0, 0x68}, {0xa0, 0x0a},
    };
    KT_ASSERT_EQ(nrecorded, 14u);
    for (unsigned i = 0; i < 14; i++) {
        KT_EXPECT_EQ(recorded[i].port, want[i].port);
        KT_EXPECT_EQ(recorded[i].value, want[i].value);
    }
    // Status reads give the request register, and the masks read back.
    KT_EXPECT_EQ(inb(0x21), (uint8_t)imen);
    KT_EXPECT_EQ(inb(0xa1), (uint8_t)(imen >> 8));
    KT_EXPECT_EQ(inb(0x20) & 0x04, 0);
}

KTEST(isa, level_handler_on_irq_11_sets_its_trigger_and_unmasks_it_with_the_cascade) {
    intr_test::fixture f;
    isa_ready();
    handler_log l{};
    const uint8_t elcr_before = inb(0x4d1);
    void* ih = isa_intr_establish(nullptr, 11, IST_LEVEL, SPL_VM, logging_handler, &l);
    KT_ASSERT_TRUE(ih != nullptr);
    KT_EXPECT_EQ(inb(0x4d1) & 0x08, 0x08);
    KT_EXPECT_EQ(inb(0x4d1) & ~0x08 & 0xff, elcr_before & ~0x08 & 0xff);
    KT_EXPECT_EQ(inb(0xa1) & 0x08, 0);
    KT_EXPECT_EQ(inb(0x21) & 0x04, 0);
    KT_EXPECT_EQ(isa_intrq[11].iq_ist, IST_LEVEL);
    isa_intr_disestablish(nullptr, ih);
    KT_EXPECT_EQ(inb(0xa1) & 0x08, 0x08);
    KT_EXPECT_EQ(inb(0x21) & 0x04, 0x04);
    KT_EXPECT_EQ(isa_intrq[11].iq_ist, IST_NONE);
    // An edge handler on IRQ 10 clears its own bit only.
    ih = isa_intr_establish(nullptr, 10, IST_EDGE, SPL_VM, logging_handler, &l);
    KT_ASSERT_TRUE(ih != nullptr);
    KT_EXPECT_EQ(inb(0x4d1) & 0x0c, 0x08);
    isa_intr_disestablish(nullptr, ih);
}

KTEST(isa, alloc_takes_the_first_free_candidate_then_the_least_shared) {
    intr_test::fixture f;
    isa_ready();
    int irq = -1;
    KT_EXPECT_EQ(isa_intr_alloc(nullptr, 0xffff, IST_EDGE, &irq), 0);
    KT_EXPECT_EQ(irq, 3);
    // IRQ 2 and the motherboard's own are never offered.
    KT_EXPECT_EQ(isa_intr_alloc(nullptr, 0x3147, IST_EDGE, &irq), 1);
    handler_log l{};
    void* a = isa_intr_establish(nullptr, 9, IST_EDGE, SPL_VM, logging_handler, &l);
    void* b = isa_intr_establish(nullptr, 9, IST_EDGE, SPL_VM, logging_handler, &l);
    void* c = isa_intr_establish(nullptr, 10, IST_LEVEL, SPL_VM, logging_handler, &l);
    void* d = isa_intr_establish(nullptr, 11, IST_EDGE, SPL_VM, logging_handler, &l);
    KT_ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr && d != nullptr);
    // All of 9-11 taken: the edge one with fewest handlers; a level
    // request only the level one.
    KT_EXPECT_EQ(isa_intr_alloc(nullptr, 0x0e00, IST_EDGE, &irq), 0);
    KT_EXPECT_EQ(irq, 11);
    KT_EXPECT_EQ(isa_intr_alloc(nullptr, 0x0e00, IST_LEVEL, &irq), 0);
    KT_EXPECT_EQ(irq, 10);
    KT_EXPECT_EQ(isa_intr_alloc(nullptr, 0x0200, IST_LEVEL, &irq), 1);
    isa_intr_disestablish(nullptr, d);
    isa_intr_disestablish(nullptr, c);
    isa_intr_disestablish(nullptr, b);
    isa_intr_disestablish(nullptr, a);
}

KTEST(isa, dispatch_runs_the_vectors_handlers_and_prints_an_unexpected_one) {
    intr_test::fixture f;
    isa_ready();
    handler_log first{0, nullptr, 0, 0}, second{0, nullptr, 0, 1}, third{0, nullptr, 0, 1};
    void* a = isa_intr_establish(nullptr, 15, IST_EDGE, SPL_VM, logging_handler, &first);
    void* b = isa_intr_establish(nullptr, 15, IST_EDGE, SPL_VM, logging_handler, &second);
    void* c = isa_intr_establish(nullptr, 15, IST_EDGE, SPL_VM, logging_handler, &third);
    void* e = isa_intr_establish(nullptr, 14, IST_EDGE, SPL_VM, frame_handler, nullptr);
    KT_ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr && e != nullptr);
    volatile uint32_t* const window = isa_iack_window;
    volatile uint32_t word = 0x2f;
    isa_iack_window = &word;
    struct trapframe frame;
    const uint64_t count = isa_intr_evcnt(nullptr, 15)->ev_count;
    // The first handler that claims it ends the walk.
    KT_EXPECT_EQ(isa_irqdispatch(&frame), 1);
    KT_EXPECT_EQ(first.calls, 1);
    KT_EXPECT_EQ(second.calls, 1);
    KT_EXPECT_EQ(third.calls, 0);
    KT_EXPECT_EQ(isa_intr_evcnt(nullptr, 15)->ev_count, count + 1);
    // A null argument gives the handler the frame.
    word = 0xffffff2e;
    frame_seen = nullptr;
    KT_EXPECT_EQ(isa_irqdispatch(&frame), 1);
    KT_EXPECT_TRUE(frame_seen == &frame);
    {
        log_capture cap;
        word = 0xff;
        KT_EXPECT_EQ(isa_irqdispatch(&frame), 0);
        KT_EXPECT_STREQ(cap.text(), "isa_irqdispatch: ff\n");
    }
    isa_iack_window = window;
    KT_EXPECT_EQ(first.calls + second.calls + third.calls, 2);
    isa_intr_disestablish(nullptr, e);
    isa_intr_disestablish(nullptr, c);
    isa_intr_disestablish(nullptr, b);
    isa_intr_disestablish(nullptr, a);
}

// A real interrupt from the card: through the host bridge's source 10, the
// acknowledge cycle and the handler, at the ISA level.
KTEST(isa, card_interrupt_reaches_its_handler_at_the_device_level) {
    intr_test::fixture f;
    isa_ready();
    KT_ASSERT_TRUE(card_present());
    handler_log l{};
    void* ih = isa_intr_establish(nullptr, kCardIrq, IST_EDGE, SPL_VM, card_handler, &l);
    KT_ASSERT_TRUE(ih != nullptr);
    const uint64_t count = isa_intr_evcnt(nullptr, kCardIrq)->ev_count;
    int s = _spllower(SPL_NONE);
    intr_test::irqs_on();
    // A command with nothing to move still finishes and interrupts.
    card_command(3, 0, 0, 1);
    for (int i = 0; i < 1000 && l.calls == 0; i++) __asm volatile("" ::: "memory");
    intr_test::irqs_off();
    splx(s);
    KT_EXPECT_EQ(l.calls, 1);
    KT_EXPECT_EQ(l.level_seen, SPL_VM);
    KT_EXPECT_EQ(isa_intr_evcnt(nullptr, kCardIrq)->ev_count, count + 1);
    isa_intr_disestablish(nullptr, ih);
}

namespace {

// The clock at port 0x72, as the configuration places it.
struct dsrtc_softc rtc() {
    struct dsrtc_softc sc{};
    sc.sc_iot = &isa_io_bs_tag;
    (void)bus_space_map(sc.sc_iot, 0x72, 2, 0, &sc.sc_ioh);
    sc.sc_todr.cookie = nullptr;
    return sc;
}

}  // namespace

KTEST(isa, ds1687_keeps_the_century_in_bank_one) {
    struct dsrtc_softc sc = rtc();
    sc.sc_todr.cookie = &sc;
    struct clock_ymdhms saved{}, dt{}, back{};
    KT_ASSERT_EQ(dsrtc_read(&sc.sc_todr, &saved), 0);
    dt.dt_year = 2015;
    dt.dt_mon = 6;
    dt.dt_day = 30;
    dt.dt_hour = 23;
    dt.dt_min = 58;
    dt.dt_sec = 1;
    KT_ASSERT_EQ(dsrtc_write(&sc.sc_todr, &dt), 0);
    KT_EXPECT_EQ(ds1687_read(&sc, 9), 15);
    ds1687_bank_select(&sc, 1);
    KT_EXPECT_EQ(ds1687_read(&sc, 0x48), 20);
    ds1687_bank_select(&sc, 0);
    KT_EXPECT_EQ(ds1687_read(&sc, 0x0a) & 0x10, 0);
    KT_ASSERT_EQ(dsrtc_read(&sc.sc_todr, &back), 0);
    KT_EXPECT_EQ(back.dt_year, 2015);
    KT_EXPECT_EQ(back.dt_mon, 6);
    KT_EXPECT_EQ(back.dt_day, 30);
    KT_EXPECT_EQ(back.dt_hour, 23);
    KT_EXPECT_EQ(back.dt_min, 58);
    KT_EXPECT_LE(back.dt_sec, 2);
    (void)dsrtc_write(&sc.sc_todr, &saved);
}

// The bus attached as the PCI-ISA bridge would attach it: the clock's row
// finds it, with the warning when the backup cell is dead (the runs check
// the console line), and registers the time-of-day clock either way.  The
// devices stay: the suite runs only when named.
KTEST(isa_bus, attaches_the_clock_from_its_row) {
    intr_test::fixture f;
    isa_ready();
    prop_test_init();
    config_init();
    struct dsrtc_softc probe = rtc();
    const bool dead = (ds1687_read(&probe, 0x0d) & 0x80) == 0;
    (void)aprint_get_error_count();
    static const struct cfparent at_bridge = {"isabus", "pcib", DEVUNIT_ANY};
    static struct cfdata isa_row = {"isa", "isa", 0, CFSTATE_NOTFOUND, nullptr, 0, &at_bridge};
    struct isabus_attach_info iba{};
    iba.iba_iot = &isa_io_bs_tag;
    iba.iba_memt = &isa_mem_bs_tag;
    iba.iba_dmat = &isa_bus_dma_tag;
    {
        log_capture cap;
        KT_EXPECT_EQ(isabusprint(&iba, "pcib0"), UNCONF);
        KT_EXPECT_EQ(isabusprint(&iba, nullptr), UNCONF);
        KT_EXPECT_STREQ(cap.text(), "isa at pcib0");
    }
    device_t isa = config_attach_loc(nullptr, &isa_row, nullptr, &iba, isabusprint);
    KT_ASSERT_TRUE(isa != nullptr);
    KT_EXPECT_TRUE(isa_chipset_tag.ic_dmastate.isd_initialized == 1);
    device_t clock = device_find_by_xname("ds1687rtc0");
    KT_ASSERT_TRUE(clock != nullptr);
    KT_EXPECT_TRUE(device_parent(clock) == isa);
    KT_EXPECT_EQ(device_locator(clock, ISACF_PORT), 0x72);
    KT_EXPECT_EQ(device_locator(clock, ISACF_SIZE), 2);
    KT_EXPECT_EQ(aprint_get_error_count(), dead ? 1 : 0);
    auto* sc = static_cast<struct dsrtc_softc*>(device_private(clock));
    KT_EXPECT_TRUE(todr_handle == &sc->sc_todr);
    // Binary, 24-hour, bank 0.
    KT_EXPECT_EQ(ds1687_read(sc, 0x0b), 0x06);
    KT_EXPECT_EQ(ds1687_read(sc, 0x0a) & 0x70, 0x20);
}

namespace {

// A DMA tag for one page-bounded buffer: the bus address is the physical
// address, and syncs clean and invalidate the data cache as a transfer in
// that direction needs.
int pt_create(bus_dma_tag_t, bus_size_t size, int, bus_size_t, bus_size_t, int, bus_dmamap_t* mapp) {
    static struct {
        struct arm32_bus_dmamap map;
        bus_dma_segment_t seg;
    } maps[8];
    static unsigned used;
    if (used == 8) return ENOMEM;
    struct arm32_bus_dmamap* m = &maps[used++].map;
    libkern::memset(m, 0, sizeof *m);
    m->map_segs = reinterpret_cast<bus_dma_segment_t*>(m + 1);
    m->map_segcnt = 1;
    m->map_size = size;
    *mapp = m;
    return 0;
}
void pt_destroy(bus_dma_tag_t, bus_dmamap_t) {}
int pt_load(bus_dma_tag_t, bus_dmamap_t m, void* buf, bus_size_t len, struct proc*, int) {
    paddr_t pa;
    if (!pmap_extract(pmap_kernel(), (vaddr_t)buf, &pa)) return EFAULT;
    m->map_origbuf = buf;
    m->dm_segs[0].ds_addr = pa;
    m->dm_segs[0].ds_len = len;
    m->dm_nsegs = 1;
    m->dm_mapsize = len;
    return 0;
}
void pt_unload(bus_dma_tag_t, bus_dmamap_t m) { m->dm_nsegs = 0; }
void pt_sync(bus_dma_tag_t, bus_dmamap_t m, bus_addr_t, bus_size_t len, int ops) {
    const vaddr_t va = (vaddr_t)m->map_origbuf;
    if (ops & BUS_DMASYNC_PREREAD) cpu_dcache_wbinv_range(va, len);
    if (ops & BUS_DMASYNC_PREWRITE) cpu_dcache_wb_range(va, len);
    if (ops & BUS_DMASYNC_POSTREAD) cpu_dcache_inv_range(va, len);
}
// GCC 12 warns on members a designated initializer leaves out; they start zeroed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
struct arm32_bus_dma_tag phys_tag = {
    .dmamap_create = pt_create, .dmamap_destroy = pt_destroy, .dmamap_load = pt_load,
    .dmamap_unload = pt_unload, .dmamap_sync_pre = pt_sync, .dmamap_sync_post = pt_sync,
};
#pragma GCC diagnostic pop

alignas(4096) uint8_t dma_buf[4096];

}  // namespace

// Both controllers move real data with the card: device to memory (the
// count reads the whole transfer until the card has moved it) and back.
KTEST(isa, card_transfers_through_both_controllers) {
    intr_test::fixture f;
    isa_ready();
    KT_ASSERT_TRUE(card_present());
    static struct isadma_state st;
    _isa_dmainit(&st, &isa_io_bs_tag, &phys_tag, nullptr);
    const struct {
        int chan;
        uint32_t len;
        uint8_t seed;
    } kCases[] = {{1, 300, 0x40}, {5, 0x400, 0x81}};
    for (const auto& c : kCases) {
        if (st.isd_dmamaps[c.chan] == nullptr) {
            KT_ASSERT_EQ(_isa_drq_alloc(&st, c.chan), 0);
            KT_ASSERT_EQ(_isa_dmamap_create(&st, c.chan, sizeof dma_buf, BUS_DMA_NOWAIT), 0);
        }
        libkern::memset(dma_buf, 0, sizeof dma_buf);
        KT_ASSERT_EQ(_isa_dmastart(&st, c.chan, dma_buf, c.len, nullptr, ISADMA_MODE_READ, BUS_DMA_NOWAIT), 0);
        KT_EXPECT_EQ(_isa_dmacount(&st, c.chan), (bus_size_t)c.len);
        KT_EXPECT_EQ(_isa_dmafinished(&st, c.chan), 0);
        card_command(c.chan, c.len, c.seed, 1);
        KT_EXPECT_EQ(inb(kCard + 6), 0x03);  // done, terminal count
        KT_EXPECT_EQ(_isa_dmacount(&st, c.chan), 0u);
        KT_EXPECT_EQ(_isa_dmafinished(&st, c.chan), 1);
        _isa_dmadone(&st, c.chan);
        bool same = true;
        for (uint32_t i = 0; i < c.len; i++) same &= dma_buf[i] == (uint8_t)(c.seed + i);
        KT_EXPECT_TRUE(same);
        KT_EXPECT_EQ(dma_buf[c.len], 0);
        outb(kCard + 5, 0);

        // And back out: the card checks what it reads.
        KT_ASSERT_EQ(_isa_dmastart(&st, c.chan, dma_buf, c.len, nullptr, 0, BUS_DMA_NOWAIT), 0);
        card_command(c.chan, c.len, c.seed, 2);
        KT_EXPECT_EQ(inb(kCard + 6), 0x07);  // done, terminal count, matched
        _isa_dmadone(&st, c.chan);
        outb(kCard + 5, 0);
    }
}

// The south bridge's configuration ports: mapped once, however many IDE
// channels ask, and each register reached through the index.
KTEST(isa, cy82c693_ports_are_mapped_once) {
    once_init();
    unsigned maps = 0;
    static unsigned* counter;
    counter = &maps;
    static int (*real_map)(void*, bus_addr_t, bus_size_t, int, bus_space_handle_t*);
    real_map = isa_io_bs_tag.bs_map;
    isa_io_bs_tag.bs_map = [](void* t, bus_addr_t a, bus_size_t s, int f, bus_space_handle_t* hp) {
        ++*counter;
        return real_map(t, a, s, f, hp);
    };
    const struct cy82c693_handle* a = cy82c693_init(&isa_io_bs_tag);
    const struct cy82c693_handle* b = cy82c693_init(&isa_io_bs_tag);
    isa_io_bs_tag.bs_map = real_map;
    KT_ASSERT_TRUE(a != nullptr);
    KT_EXPECT_TRUE(a == b);
    KT_EXPECT_EQ(maps, 1u);
    cy82c693_write(a, 0x31, 2);
    cy82c693_write(a, 0x30, 1);
    KT_EXPECT_EQ(cy82c693_read(a, 0x31), 2);
    KT_EXPECT_EQ(cy82c693_read(a, 0x30), 1);
}

// A compatibility-mode IDE channel interrupts on the legacy IRQ, edge
// triggered, and says which channel it is.
KTEST(isa, pciide_compat_channels_use_irq_14_and_15) {
    intr_test::fixture f;
    isa_ready();
    static struct device dev;
    libkern::strlcpy(dev.dv_xname, "pciide0", sizeof dev.dv_xname);
    handler_log l{};
    log_capture cap;
    void* sec = pciide_machdep_compat_intr_establish(&dev, nullptr, 1, logging_handler, &l);
    void* pri = pciide_machdep_compat_intr_establish(&dev, nullptr, 0, logging_handler, &l);
    KT_ASSERT_TRUE(sec != nullptr && pri != nullptr);
    KT_EXPECT_STREQ(cap.text(), "pciide0: secondary channel interrupting at irq 15\n"
                                "pciide0: primary channel interrupting at irq 14\n");
    KT_EXPECT_EQ(isa_intrq[15].iq_ist, IST_EDGE);
    KT_EXPECT_EQ(isa_intrq[14].iq_ist, IST_EDGE);
    KT_EXPECT_EQ(inb(0x4d1) & 0xc0, 0);
    KT_EXPECT_EQ(inb(0xa1) & 0xc0, 0);
    isa_intr_disestablish(nullptr, sec);
    isa_intr_disestablish(nullptr, pri);
}

namespace {

// Removes the handler in its argument's slot and passes the interrupt on.
void* doomed;
int removing_handler(void*) {
    if (doomed != nullptr) isa_intr_disestablish(nullptr, doomed);
    doomed = nullptr;
    return 0;
}

}  // namespace

// A handler may remove the one after it while the IRQ is being served:
// the walk goes on past it, never into the freed record.
KTEST(isa, a_handler_removes_the_next_one_during_dispatch) {
    intr_test::fixture f;
    isa_ready();
    handler_log victim{0, nullptr, 0, 1}, last{0, nullptr, 0, 1};
    void* a = isa_intr_establish(nullptr, 12, IST_EDGE, SPL_VM, removing_handler, &a);
    doomed = isa_intr_establish(nullptr, 12, IST_EDGE, SPL_VM, logging_handler, &victim);
    void* c = isa_intr_establish(nullptr, 12, IST_EDGE, SPL_VM, logging_handler, &last);
    KT_ASSERT_TRUE(a != nullptr && doomed != nullptr && c != nullptr);
    volatile uint32_t* const window = isa_iack_window;
    volatile uint32_t word = 0x2c;
    isa_iack_window = &word;
    struct trapframe frame;
    KT_EXPECT_EQ(isa_irqdispatch(&frame), 1);
    isa_iack_window = window;
    KT_EXPECT_EQ(victim.calls, 0);
    KT_EXPECT_EQ(last.calls, 1);
    isa_intr_disestablish(nullptr, c);
    isa_intr_disestablish(nullptr, a);
}
