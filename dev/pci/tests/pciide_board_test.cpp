// The PCI IDE drivers on the board's emulated controllers: the machine
// configured once, as main's step does it, then the controller record and
// the chip's registers as attach left them.  The runs name the chip the
// emulator was given ("pciide_board=1" and "pciide_chip=1" the Acer Labs
// M5229, 2 the Cypress 82C693, 3 the OPTi 82C621); see
// tests/ktest/tests.cmake.  With "pciide_dma" and a disk on the primary
// channel, a 64 KiB write and read-back go through the bus-master engine
// by the DMA hooks, as the task-file core drives them.

#include <machine/armreg.h>
#include <machine/bootconfig.h>
#include <machine/cpufunc.h>
#include <machine/intr.h>

#include "dev/ic/wdcreg.h"
#include "dev/pci/pciide_acer_reg.h"
#include "dev/pci/pciidevar.h"
#include "kern/tests/ktest_cpu.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/device.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/systm.h"
#include "sys/rnd.h"

namespace {

bool boot_word(const char* w) {
    int on = 0;
    return get_bootconf_option(boot_args, w, BOOTOPT_TYPE_BOOLEAN, &on) && on;
}

int boot_int(const char* w, int dflt) {
    int v = dflt;
    (void)get_bootconf_option(boot_args, w, BOOTOPT_TYPE_INT, &v);
    return v;
}

bool configured;

bool configure_once() {
    if (configured) return true;
    if (!boot_word("pciide_board")) return false;
    configured = true;
    ktest_cpu::fixture f;
    prop_test_init();
    if (!rnd_ready) rnd_init();  // attaching drivers register entropy sources
    config_init();
    SetCPSR(I32_bit, 0);
    cpu_configure();
    SetCPSR(I32_bit, I32_bit);
    return true;
}

struct pciide_softc* controller(const char* xname) {
    device_t d = device_find_by_xname(xname);
    return d != nullptr ? static_cast<struct pciide_softc*>(device_private(d)) : nullptr;
}

// Every channel attached in compatibility mode on its legacy interrupt;
// bus mastering on when DMA is used.
void expect_compat_channels(struct pciide_softc* sc, int nchannels) {
    KT_EXPECT_EQ(sc->sc_wdcdev.ata.nchannels, nchannels);
    for (int chan = 0; chan < nchannels; chan++) {
        const struct pciide_channel* cp = &sc->pciide_channels[chan];
        KT_EXPECT_EQ(cp->ata_channel.flags & CHF_DISABLED, 0);
        KT_EXPECT_EQ(cp->compat, 1);
        KT_EXPECT_TRUE(cp->ih != nullptr);
        KT_EXPECT_TRUE(cp->ata_channel.atabus != nullptr);
    }
    const pcireg_t csr = pci_conf_read(sc->sc_pc, sc->sc_tag, PCI_COMMAND_STATUS_REG);
    KT_EXPECT_EQ((csr & PCI_COMMAND_MASTER_ENABLE) != 0, sc->sc_dma_ok != 0);
}

}  // namespace

KTEST(pciide_board, acer_m5229_unlocked_in_compatibility_mode) {
    if (!configure_once() || boot_int("pciide_chip", 0) != 1) return;
    struct pciide_softc* sc = controller("aceride0");
    KT_ASSERT_TRUE(sc != nullptr);
    KT_EXPECT_EQ(sc->sc_dma_ok, 1);
    const struct ata_controller* atac = &sc->sc_wdcdev.ata;
    KT_EXPECT_EQ(atac->cap & (ACAP_DMA | ACAP_UDMA), static_cast<uint32_t>(ACAP_DMA | ACAP_UDMA));
    KT_EXPECT_EQ(atac->set_modes, acer_setup_channel);
    const int rev = PCI_REVISION(pci_conf_read(sc->sc_pc, sc->sc_tag, PCI_CLASS_REG));
    KT_EXPECT_EQ(atac->udma_cap, acer_udma_cap(rev));
    KT_EXPECT_LE(atac->udma_cap, 5);
    if (rev <= ACER_REV_C4) {
        KT_EXPECT_EQ(sc->sc_wdcdev.dma_init, acer_dma_init);
    } else {
        KT_EXPECT_EQ(sc->sc_wdcdev.dma_init, pciide_dma_init);
    }
    // The board forces compatibility mode whatever the interface said.
    const pcireg_t interface = PCI_INTERFACE(pci_conf_read(sc->sc_pc, sc->sc_tag, PCI_CLASS_REG));
    KT_EXPECT_EQ(interface & (PCIIDE_INTERFACE_PCI(0) | PCIIDE_INTERFACE_PCI(1)), 0u);
    KT_EXPECT_EQ(pciide_pci_read(sc->sc_pc, sc->sc_tag, ACER_CCAR1) & ACER_CCAR1_CLASSWR, ACER_CCAR1_CLASSWR);
    KT_EXPECT_EQ(pciide_pci_read(sc->sc_pc, sc->sc_tag, ACER_0x53) & (ACER_0x53_DMAEN | ACER_0x53_FIFODIS),
                 ACER_0x53_DMAEN);
    expect_compat_channels(sc, 2);
}

KTEST(pciide_board, cypress_functions_one_channel_each) {
    if (!configure_once() || boot_int("pciide_chip", 0) != 2) return;
    const char* const names[] = {"cypide0", "cypide1"};
    for (int unit = 0; unit < 2; unit++) {
        struct pciide_softc* sc = controller(names[unit]);
        KT_ASSERT_TRUE(sc != nullptr);
        KT_EXPECT_EQ(sc->sc_cy_compatchan, unit);
        KT_EXPECT_TRUE(sc->sc_cy_handle != nullptr);
        KT_EXPECT_STREQ(sc->pciide_channels[0].name, "primary");
        // The bus-master block lies below 0x10000, so DMA is used.
        KT_EXPECT_EQ(sc->sc_dma_ok, 1);
        KT_EXPECT_EQ(sc->sc_wdcdev.ata.set_modes, cy693_setup_channel);
        expect_compat_channels(sc, 1);
    }
}

KTEST(pciide_board, opti_both_channels) {
    if (!configure_once() || boot_int("pciide_chip", 0) != 3) return;
    struct pciide_softc* sc = controller("optiide0");
    KT_ASSERT_TRUE(sc != nullptr);
    const int rev = PCI_REVISION(pci_conf_read(sc->sc_pc, sc->sc_tag, PCI_CLASS_REG));
    KT_EXPECT_EQ(sc->sc_dma_ok, rev > 0x12 ? 1 : 0);
    KT_EXPECT_EQ(sc->sc_wdcdev.ata.set_modes, opti_setup_channel);
    expect_compat_channels(sc, 2);
}

namespace {

// Waits, polling, until the status shows none of busy's bits and all of
// want's; false after about a second.
bool wait_status(struct wdc_channel_regs* wdr, uint8_t want) {
    for (int i = 0; i < 10000; i++) {
        const uint8_t st = bus_space_read_1(wdr->cmd_iot, wdr->cmd_iohs[wd_status], 0);
        if ((st & WDCS_BSY) == 0 && (st & want) == want) return true;
        delay(100);
    }
    return false;
}

// One DMA command for drive 0 of channel 0 at LBA 0, polled on the
// engine's interrupt bit with the channel's interrupt held off; the
// dma_finish result, or -1 when the engine never finished.
int dma_command(struct pciide_softc* sc, uint8_t command, void* buf, size_t len, int flags) {
    struct ata_channel* chp = &sc->pciide_channels[0].ata_channel;
    struct wdc_channel_regs* wdr = CHAN_TO_WDC_REGS(chp);
    struct wdc_controller* wdc = &sc->sc_wdcdev;
    const int s = splvm();
    int result = -1;
    bus_space_write_1(wdr->cmd_iot, wdr->cmd_iohs[wd_sdh], 0, WDSD_IBM | WDSD_LBA);
    if (wait_status(wdr, WDCS_DRDY) && wdc->dma_init(wdc->dma_arg, 0, 0, buf, len, flags) == 0) {
        bus_space_write_1(wdr->cmd_iot, wdr->cmd_iohs[wd_seccnt], 0, (len / 512) & 0xff);
        bus_space_write_1(wdr->cmd_iot, wdr->cmd_iohs[wd_sector], 0, 0);
        bus_space_write_1(wdr->cmd_iot, wdr->cmd_iohs[wd_cyl_lo], 0, 0);
        bus_space_write_1(wdr->cmd_iot, wdr->cmd_iohs[wd_cyl_hi], 0, 0);
        bus_space_write_1(wdr->cmd_iot, wdr->cmd_iohs[wd_command], 0, command);
        wdc->dma_start(wdc->dma_arg, 0, 0);
        for (int i = 0; i < 100000; i++) {
            result = wdc->dma_finish(wdc->dma_arg, 0, 0, DMAEND_END);
            if (result != DMAST_NOIRQ) break;
            delay(10);
        }
        if (result == DMAST_NOIRQ) {
            (void)wdc->dma_finish(wdc->dma_arg, 0, 0, DMAEND_ABORT_QUIET);
            result = -1;
        }
        // Reading the status ends the drive's interrupt.
        (void)bus_space_read_1(wdr->cmd_iot, wdr->cmd_iohs[wd_status], 0);
    }
    splx(s);
    return result;
}

}  // namespace

KTEST(pciide_board, dma_round_trip_through_the_engine) {
    if (!configure_once() || !boot_word("pciide_dma")) return;
    const char* const names[] = {"aceride0", "cypide0", "optiide0"};
    const int chip = boot_int("pciide_chip", 1);
    KT_ASSERT_TRUE(chip >= 1 && chip <= 3);
    struct pciide_softc* sc = controller(names[chip - 1]);
    KT_ASSERT_TRUE(sc != nullptr);
    KT_ASSERT_EQ(sc->sc_dma_ok, 1);
    KT_ASSERT_EQ(pciide_dma_table_setup(sc, 0, 0), 0);

    // 64 KiB from inside a page: as many descriptors as the table holds.
    constexpr size_t kLen = 0x10000, kSkew = 0x200;
    auto* out = static_cast<uint8_t*>(kmem_alloc(kLen + 2 * kSkew, KM_SLEEPOK));
    auto* in = static_cast<uint8_t*>(kmem_zalloc(kLen + 2 * kSkew, KM_SLEEPOK));
    for (size_t i = 0; i < kLen; i++) out[kSkew + i] = static_cast<uint8_t>(i * 7 + (i >> 9));

    KT_EXPECT_EQ(dma_command(sc, WDCC_WRITEDMA, out + kSkew, kLen, 0), 0);
    KT_EXPECT_EQ(dma_command(sc, WDCC_READDMA, in + kSkew, kLen, WDC_DMA_READ), 0);
    KT_EXPECT_MEMEQ(in + kSkew, out + kSkew, kLen);
    // Nothing written around the buffer.
    for (size_t i = 0; i < kSkew; i++) {
        KT_EXPECT_EQ(in[i], 0);
        KT_EXPECT_EQ(in[kSkew + kLen + i], 0);
    }
    kmem_free(out, kLen + 2 * kSkew);
    kmem_free(in, kLen + 2 * kSkew);
}
