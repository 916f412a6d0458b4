// The Promise, SATALink and Intel 31244 drivers on the board's emulated
// chips: what the chip mapping and the timing hooks leave in the chip's
// registers once wd0 is attached, read back through the chip's own
// windows.  A run names its chip with "pdcsii=<chip>" and what to expect
// with further words (pdc_*, sii_*); tests of other chips do nothing.

#include <stdint.h>

#include <machine/bootconfig.h>
#include <machine/intr.h>

#include "dev/ata/tests/disk_board_support.h"
#include "dev/ata/wdvar.h"
#include "dev/ic/wdcvar.h"
#include "dev/pci/artsatareg.h"
#include "dev/pci/pciide_pdc202xx_reg.h"
#include "dev/pci/pciide_pdcsata_reg.h"
#include "dev/pci/pciide_sii3112_reg.h"
#include "dev/pci/pciidevar.h"
#include "kern/kern_rnd_internal.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/running_clock.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/buf.h"
#include "sys/device.h"
#include "sys/disklabel.h"
#include "sys/dkwedge.h"
#include "sys/file.h"
#include "sys/iostat.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/rnd.h"
#include "sys/stat.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

constexpr int kSector = 512;

using disk_board::boot_int;
using disk_board::boot_word;

// A number word in decimal or 0x hexadecimal, dflt when absent.
uint32_t boot_num(const char* w, uint32_t dflt) {
    char* value = nullptr;
    if (!get_bootconf_option(boot_args, w, BOOTOPT_TYPE_STRING, &value) || value == nullptr) return dflt;
    const bool hex = value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
    uint32_t v = 0;
    for (const char* p = hex ? value + 2 : value; *p != '\0' && *p != ' '; p++) {
        const char c = *p;
        const int d = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return dflt;
        v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    }
    return v;
}

bool chip_is(const char* name) {
    char* value = nullptr;
    if (!get_bootconf_option(boot_args, "pdcsii", BOOTOPT_TYPE_STRING, &value) || value == nullptr) return false;
    const size_t n = strlen(name);
    return strncmp(value, name, n) == 0 && (value[n] == '\0' || value[n] == ' ');
}

bool configured;

struct wd_softc* configure_once() {
    device_t d;
    if (!configured) {
        configured = true;
        ktest_cpu::fixture f;
        prop_test_init();
        disk_board::start_disk_stack();
        for (int i = 0; i < 1000; i++) {
            d = device_find_by_xname("wd0");
            const bool ready = boot_word("pdc_nodisk") ||
                               (d != nullptr && static_cast<struct wd_softc*>(device_private(d))->sc_capacity != 0);
            if (ready && config_pending <= 0) break;
            kpause("pdcwait", false, 1, nullptr);
        }
    }
    d = device_find_by_xname("wd0");
    return d != nullptr ? static_cast<struct wd_softc*>(device_private(d)) : nullptr;
}

struct pciide_softc* controller(struct wd_softc* wd) { return CHAN_TO_PCIIDE(wd->drvp->chnl); }

pcireg_t conf(struct pciide_softc* sc, int reg) { return pci_conf_read(sc->sc_pc, sc->sc_tag, reg); }

uint8_t bm_byte(struct pciide_softc* sc, bus_size_t off) {
    return bus_space_read_1(sc->sc_dma_iot, sc->sc_dma_ioh, off);
}
uint32_t bm_word(struct pciide_softc* sc, bus_size_t off) {
    return bus_space_read_4(sc->sc_dma_iot, sc->sc_dma_ioh, off);
}

int completions;
void count_done(struct buf* bp) {
    completions = completions + 1;
    mutex_enter(bp->b_objlock);
    cv_broadcast(&bp->b_done);
    mutex_exit(bp->b_objlock);
}

int transfer(dev_t dev, int64_t blkno, void* data, int bytes, bool read) {
    struct buf* bp = getiobuf(nullptr, true);
    bp->b_dev = dev;
    bp->b_blkno = blkno;
    bp->b_bcount = bytes;
    bp->b_data = data;
    bp->b_flags = read ? B_READ : B_WRITE;
    bp->b_iodone = count_done;
    bp->b_oflags = 0;
    bp->b_error = 0;
    bp->b_resid = 0;
    bp->b_proc = nullptr;
    wdstrategy(bp);
    mutex_enter(bp->b_objlock);
    while ((bp->b_oflags & BO_DONE) == 0) cv_wait(&bp->b_done, bp->b_objlock);
    mutex_exit(bp->b_objlock);
    int error = bp->b_error;
    if (error == 0 && bp->b_resid != 0) error = -1;
    putiobuf(bp);
    return error;
}

// The 48-bit control word as each DMA start left it.
uint32_t lba48_words[8];
int nstarts;
void (*real_start)(void*, int, int);
void recording_start(void* v, int channel, int drive) {
    real_start(v, channel, drive);
    auto* sc = static_cast<struct pciide_softc*>(v);
    if (nstarts < 8) lba48_words[nstarts] = bm_word(sc, PDC262_ATAPI(channel));
    nstarts++;
}

}  // namespace

// The old Ultra chips: RAID mode turned off, the system control word and
// mode bytes of the class, the fail-safe timings where no drive is, and
// drive 0's word as the mode tables give it (pdc_timing, computed by hand
// from the tables), with the Ultra-66 byte when the class has it
// (pdc_u66: 1 set, 0 clear, -1 no such byte).
KTEST_AT(pdcsii_board, promise_old_chip_registers, KTEST_POINT_ROOT) {
    if (!chip_is("pdcold")) return;
    running_clock clock;
    struct wd_softc* wd = configure_once();
    KT_ASSERT_TRUE(wd != nullptr);
    struct pciide_softc* sc = controller(wd);
    KT_EXPECT_EQ(conf(sc, PDC2xx_STATE) & PDC2xx_STATE_IDERAID, 0u);
    KT_EXPECT_EQ(conf(sc, PDC2xx_TIM(0, 0)), boot_num("pdc_timing", 0));
    // Nothing on the second drive or the other channel: the attach-time
    // fail-safe words stay.
    KT_EXPECT_EQ(conf(sc, PDC2xx_TIM(0, 1)), PDC2xx_TIM_SAFE_D1);
    KT_EXPECT_EQ(conf(sc, PDC2xx_TIM(1, 0)), PDC2xx_TIM_SAFE_D0);
    KT_EXPECT_EQ(conf(sc, PDC2xx_TIM(1, 1)), PDC2xx_TIM_SAFE_D1);
    KT_EXPECT_EQ(wd->drvp->udma_mode, boot_int("pdc_udma", wd->drvp->udma_mode));
    if (boot_word("pdc_nobm")) {
        // Nothing to program beside the engines: the timing words alone.
        KT_EXPECT_EQ(sc->sc_dma_ios, 0u);
        KT_EXPECT_EQ(sc->sc_dma_ok, 0);
        return;
    }
    // The interrupt bits read live; nothing is pending now.
    KT_EXPECT_EQ(bm_word(sc, PDC2xx_SCR), boot_num("pdc_scr", 0));
    KT_EXPECT_EQ(bm_byte(sc, PDC2xx_PM) & PDC2xx_MODE_BM_COMPAT, PDC2xx_MODE_BM_COMPAT);
    KT_EXPECT_EQ(bm_byte(sc, PDC2xx_SM) & PDC2xx_MODE_BM_COMPAT, PDC2xx_MODE_BM_COMPAT);
    const int u66 = boot_int("pdc_u66", -1);
    if (u66 >= 0) KT_EXPECT_EQ((bm_byte(sc, PDC262_U66) & PDC262_U66_EN(0)) != 0, u66 == 1);
}

// A 48-bit DMA transfer on the Ultra66 spells out its direction and length
// in 16-bit words before the engine starts, and the word is back to its
// set-up value (0: no ATAPI drive) afterwards.
KTEST_AT(pdcsii_board, promise_lba48_dma_length_word, KTEST_POINT_ROOT) {
    if (!chip_is("pdclba48")) return;
    running_clock clock;
    struct wd_softc* wd = configure_once();
    KT_ASSERT_TRUE(wd != nullptr);
    struct pciide_softc* sc = controller(wd);
    struct wdc_controller* wdc = &sc->sc_wdcdev;
    KT_ASSERT_TRUE(wdc->dma_start == pdc20262_dma_start);
    KT_ASSERT_TRUE((wd->sc_flags & WDF_LBA48) != 0);
    const dev_t dev = wd_makedev(16, 0, RAW_PART);
    KT_ASSERT_EQ(wdopen(dev, FREAD | FWRITE, S_IFCHR, curlwp), 0);
    const int bytes = 65536;
    auto* buf = static_cast<uint8_t*>(kmem_zalloc(bytes, KM_SLEEPOK));
    for (int i = 0; i < bytes; i++) buf[i] = static_cast<uint8_t>(i * 7 + 1);
    real_start = wdc->dma_start;
    wdc->dma_start = recording_start;
    nstarts = 0;
    // Past the 28-bit range (4096 sectors): written, then read back; then
    // a 28-bit read, which leaves the word alone.
    KT_EXPECT_EQ(transfer(dev, 5000, buf, bytes, false), 0);
    KT_EXPECT_EQ(transfer(dev, 5000, buf, bytes, true), 0);
    KT_EXPECT_EQ(transfer(dev, 100, buf, 4096, true), 0);
    wdc->dma_start = real_start;
    KT_EXPECT_EQ(nstarts, 3);
    KT_EXPECT_EQ(lba48_words[0], 0x06008000u);
    KT_EXPECT_EQ(lba48_words[1], 0x05008000u);
    KT_EXPECT_EQ(lba48_words[2], 0u);
    KT_EXPECT_EQ(bm_word(sc, PDC262_ATAPI(0)), 0u);
    kmem_free(buf, bytes);
    KT_EXPECT_EQ(wdclose(dev, FREAD | FWRITE, S_IFCHR, curlwp), 0);
}

// The new chips write the mode index byte of every channel with a drive.
KTEST_AT(pdcsii_board, promise_new_chip_index_byte, KTEST_POINT_ROOT) {
    if (!chip_is("pdcnew")) return;
    running_clock clock;
    struct wd_softc* wd = configure_once();
    KT_ASSERT_TRUE(wd != nullptr);
    struct pciide_softc* sc = controller(wd);
    KT_EXPECT_EQ(bm_byte(sc, PDC268_INDEX(0)), PDC268_INDEX_MODES);
    KT_EXPECT_EQ(wd->drvp->udma_mode, boot_int("pdc_udma", 5));
    // The old chips' timing words are not this chip's: left alone.
    KT_EXPECT_EQ(conf(sc, PDC2xx_TIM(0, 0)), 0u);
}

// The SATA chips: the set-up word of the product (pdc_setup at offset
// pdc_setup_off) and the channel count.
KTEST_AT(pdcsii_board, pdcsata_setup_and_channels, KTEST_POINT_ROOT) {
    if (!chip_is("pdcsata")) return;
    running_clock clock;
    struct wd_softc* wd = configure_once();
    KT_ASSERT_TRUE(wd != nullptr);
    struct pciide_softc* sc = controller(wd);
    KT_EXPECT_EQ(sc->sc_wdcdev.ata.nchannels, boot_int("pdc_channels", 4));
    const uint32_t off = boot_num("pdc_setup_off", 0);
    if (off != 0)
        KT_EXPECT_EQ(bus_space_read_4(sc->sc_ba5_st, sc->sc_ba5_sh, off),
                     boot_num("pdc_setup", 0));
    // The acknowledge at attach left each channel's number in its command
    // word.
    for (int n = 0; n < sc->sc_wdcdev.ata.nchannels; n++)
        KT_EXPECT_EQ(bus_space_read_4(sc->sc_ba5_st, sc->sc_ba5_sh, PDC203xx_CHAN_BASE(n) + PDC203xx_DMA_CMD) & 0xf,
                     static_cast<uint32_t>(n + 1));
}

namespace {

uint32_t ba5_get(struct pciide_softc* sc, bus_size_t off) {
    return sc->sc_ba5_en ? bus_space_read_4(sc->sc_ba5_st, sc->sc_ba5_sh, off) : ba5_read_4_ind(sc, off);
}
void ba5_put(struct pciide_softc* sc, bus_size_t off, uint32_t v) {
    if (sc->sc_ba5_en) {
        bus_space_write_4(sc->sc_ba5_st, sc->sc_ba5_sh, off, v);
    } else {
        ba5_write_4_ind(sc, off, v);
    }
}

}  // namespace

// SATALink: the data transfer mode of the drive's port says DMA, the
// cache-line registers follow the PCI cache line size (both through BA5
// as the run maps it), and the four-port chip's port 2 keeps interrupt
// steering on through every DMA command.
KTEST_AT(pdcsii_board, satalink_port_registers_and_cache_line, KTEST_POINT_ROOT) {
    if (!chip_is("sii")) return;
    running_clock clock;
    struct wd_softc* wd = configure_once();
    KT_ASSERT_TRUE(wd != nullptr);
    struct pciide_softc* sc = controller(wd);
    const int port = wd->drvp->chnl->channel;
    KT_EXPECT_EQ(sc->sc_ba5_en, boot_int("sii_ba5", 1));
    KT_EXPECT_EQ(ba5_get(sc, satalink_ba5_regmap[port].ba5_IDE_DTM), IDE_DTM_DMA);
    KT_EXPECT_EQ(wd->drvp->chnl->ndrives, 1);
    // Early 3112 revisions: no DMA segment across an 8 KiB boundary.
    const uint32_t seg = boot_num("sii_seg", IDEDMA_BYTE_COUNT_MAX);
    KT_EXPECT_EQ(sc->sc_dma_maxsegsz, seg);
    KT_EXPECT_EQ(sc->sc_dma_boundary, seg);
    if (sc->sc_wdcdev.ata.nchannels == 4) {
        KT_EXPECT_EQ(bus_space_read_1(sc->sc_ba5_st, sc->sc_ba5_sh, satalink_ba5_regmap[2].ba5_IDEDMA_CMD) &
                         IDEDMA_CMD_INT_STEER,
                     IDEDMA_CMD_INT_STEER);
    }

    struct pci_attach_info pa = {};
    pa.pai_pc = sc->sc_pc;
    pa.pai_tag = sc->sc_tag;
    const pcireg_t bhlc = conf(sc, PCI_BHLC_REG);
    struct Case {
        uint8_t cls;
        uint32_t before, after;
        uint8_t cls_after;
    };
    // 64-byte lines want 2 units: 1 is raised (the other bits written as
    // 0), 5 is left; 256-byte lines are cut to 224 and want 7; none at all
    // wants 1.
    const Case cases[] = {
        {0x10, 0x00000101, 0x00000003, 0x10},
        {0x10, 0x00000005, 0x00000005, 0x10},
        {0x40, 0x00000002, 0x00000007, 0x38},
        {0x00, 0x00000000, 0x00000001, 0x00},
    };
    for (const Case& c : cases) {
        pci_conf_write(sc->sc_pc, sc->sc_tag, PCI_BHLC_REG, (bhlc & ~0xffu) | c.cls);
        if (PCI_CACHELINE(conf(sc, PCI_BHLC_REG)) != c.cls) continue;  // the register keeps its own value
        ba5_put(sc, satalink_ba5_cacheline[0], c.before);
        sii_fixup_cacheline(sc, &pa, 1);
        KT_EXPECT_EQ(ba5_get(sc, satalink_ba5_cacheline[0]), c.after);
        KT_EXPECT_EQ(PCI_CACHELINE(conf(sc, PCI_BHLC_REG)), c.cls_after);
    }
    pci_conf_write(sc->sc_pc, sc->sc_tag, PCI_BHLC_REG, bhlc);
}

// The 31244 in DPA mode writes the 48-bit register pairs 16 bits wide;
// in IDE mode it is a plain function.
KTEST_AT(pdcsii_board, artisea_mode, KTEST_POINT_ROOT) {
    if (!chip_is("artisea")) return;
    running_clock clock;
    struct wd_softc* wd = configure_once();
    KT_ASSERT_TRUE(wd != nullptr);
    struct pciide_softc* sc = controller(wd);
    const bool dpa = boot_word("art_dpa");
    KT_EXPECT_EQ((sc->sc_wdcdev.cap & WDC_CAP_WIDEREGS) != 0, dpa);
    KT_EXPECT_EQ(sc->sc_wdcdev.ata.nchannels, dpa ? 4 : 2);
    KT_EXPECT_EQ(sc->sc_wdcdev.maxdrives, dpa ? 1 : 2);
    KT_EXPECT_EQ(sc->sc_dma_ok, boot_int("art_dma", 1));
    if (dpa) {
        KT_EXPECT_EQ(conf(sc, ARTISEA_PCI_SUDCSCR) & ARTISEA_SUDCSCR_DMA_WCAE, 0u);
        if (sc->sc_dma_ok) KT_EXPECT_EQ(conf(sc, ARTISEA_PCI_DMACR) & ARTISEA_DMACR_DPA_DMA, ARTISEA_DMACR_DPA_DMA);
    }
}

// A 31244 with spread-spectrum clocking on attaches no port.
KTEST_AT(pdcsii_board, artisea_spread_spectrum_attaches_no_port, KTEST_POINT_ROOT) {
    if (!chip_is("artisea_ssc")) return;
    running_clock clock;
    KT_EXPECT_TRUE(configure_once() == nullptr);
    device_t d = device_find_by_xname("artsata0");
    KT_ASSERT_TRUE(d != nullptr);
    auto* sc = static_cast<struct pciide_softc*>(device_private(d));
    KT_EXPECT_EQ(sc->sc_wdcdev.ata.nchannels, 0);
    KT_EXPECT_TRUE(device_find_by_xname("atabus0") == nullptr);
}

// A SATALink port whose link never comes up gets no drive record.
KTEST_AT(pdcsii_board, satalink_port_without_link_has_no_drive, KTEST_POINT_ROOT) {
    if (!chip_is("sii_nodrive")) return;
    running_clock clock;
    KT_EXPECT_TRUE(configure_once() == nullptr);
    device_t d = device_find_by_xname("satalink0");
    KT_ASSERT_TRUE(d != nullptr);
    auto* sc = static_cast<struct pciide_softc*>(device_private(d));
    KT_ASSERT_EQ(sc->sc_wdcdev.ata.nchannels, 2);
    KT_EXPECT_EQ(sc->pciide_channels[0].ata_channel.ndrives, 0);
}

// A Promise SATA chip whose bus-master block cannot be mapped attaches no
// channel and gives its interrupt back.
KTEST_AT(pdcsii_board, pdcsata_without_bus_master_block_is_left_bare, KTEST_POINT_ROOT) {
    if (!chip_is("pdcsata_nobm")) return;
    running_clock clock;
    KT_EXPECT_TRUE(configure_once() == nullptr);
    device_t d = device_find_by_xname("pdcsata0");
    KT_ASSERT_TRUE(d != nullptr);
    auto* sc = static_cast<struct pciide_softc*>(device_private(d));
    KT_EXPECT_EQ(sc->sc_wdcdev.ata.nchannels, 0);
    KT_EXPECT_TRUE(sc->sc_pci_ih == nullptr);
    KT_EXPECT_EQ(sc->sc_dma_ok, 0);
    KT_EXPECT_TRUE(device_find_by_xname("atabus0") == nullptr);
}
