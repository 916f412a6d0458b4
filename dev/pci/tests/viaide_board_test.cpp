// The VIA, AMD and NVIDIA driver on the board's emulated chips, with the
// whole disk stack configured as main's step does it.  The runs (see
// tests/ktest/tests.cmake) give the emulator the chip and the drive and
// say what to expect in further words: via_drives=N drives to wait for,
// via_cap=N and via_regbase=N of the controller, via_tim=0xHHHH and
// via_utim=0xHHHH the primary channel's halves of the data-timing and
// Ultra-DMA words (drive 0 in the upper byte), via_spd=N the SATA speed of
// port 0 (0: no link).

#include <stdint.h>

#include <machine/bootconfig.h>
#include <machine/intr.h>

#include "dev/ata/tests/disk_board_support.h"
#include "dev/ata/satavar.h"
#include "dev/ata/wdvar.h"
#include "dev/ic/wdcvar.h"
#include "dev/pci/pciide_apollo_reg.h"
#include "dev/pci/pciidevar.h"
#include "dev/pci/pcivar.h"
#include "kern/kern_rnd_internal.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/running_clock.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/buf.h"
#include "sys/device.h"
#include "sys/dkwedge.h"
#include "sys/iostat.h"
#include "sys/pmf.h"
#include "sys/ktest.h"
#include "sys/rnd.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

using disk_board::boot_int;
using disk_board::boot_word;

// Register values are given in hexadecimal.
int boot_hex(const char* w, int dflt) {
    int v = dflt;
    (void)get_bootconf_option(boot_args, w, BOOTOPT_TYPE_HEXINT, &v);
    return v;
}

struct wd_softc* unit_softc(int unit) {
    char name[8];
    snprintf(name, sizeof name, "wd%d", unit);
    device_t d = device_find_by_xname(name);
    return d != nullptr ? static_cast<struct wd_softc*>(device_private(d)) : nullptr;
}

bool configured;

// The controller once every channel's configuration pass is over.
struct pciide_softc* configure_once() {
    if (!configured) {
        configured = true;
        ktest_cpu::fixture f;
        prop_test_init();
        disk_board::start_disk_stack();
        const int drives = boot_int("via_drives", 1);
        for (int i = 0; i < 2000; i++) {
            int ready = 0;
            while (ready < drives && unit_softc(ready) != nullptr && unit_softc(ready)->sc_capacity != 0) ready++;
            if (ready == drives && config_pending <= 0) break;
            kpause("viawait", false, 1, nullptr);
        }
    }
    device_t d = device_find_by_xname("viaide0");
    return d != nullptr ? static_cast<struct pciide_softc*>(device_private(d)) : nullptr;
}

uint16_t channel0_half(struct pciide_softc* sc, bus_size_t reg) {
    return static_cast<uint16_t>(pci_conf_read(sc->sc_pc, sc->sc_tag, reg) >> 16);
}

}  // namespace

KTEST_AT(viaide_board, controller_and_primary_channel_timings, KTEST_POINT_ROOT) {
    if (!boot_word("viaide_board")) return;
    running_clock clock;
    struct pciide_softc* sc = configure_once();
    KT_ASSERT_TRUE(sc != nullptr);
    const struct ata_controller* atac = &sc->sc_wdcdev.ata;
    const int udma_cap = boot_int("via_cap", -1);
    if (udma_cap >= 0) KT_EXPECT_EQ(atac->udma_cap, udma_cap);
    const int regbase = boot_hex("via_regbase", -1);
    if (regbase >= 0) KT_EXPECT_EQ(sc->sc_apo_regbase, static_cast<bus_size_t>(regbase));
    const int tim = boot_hex("via_tim", -1);
    if (tim >= 0) {
        KT_EXPECT_EQ(atac->set_modes, via_setup_channel);
        KT_EXPECT_EQ(channel0_half(sc, APO_DATATIM(sc)), tim);
        KT_EXPECT_EQ(channel0_half(sc, APO_UDMA(sc)), boot_hex("via_utim", 0));
    }
    if (boot_int("via_drives", 1) > 0) {
        struct wd_softc* wd = unit_softc(0);
        KT_ASSERT_TRUE(wd != nullptr);
        KT_EXPECT_TRUE(CHAN_TO_PCIIDE(wd->drvp->chnl) == sc);
    } else {
        KT_EXPECT_TRUE(unit_softc(0) == nullptr);
    }
}

KTEST_AT(viaide_board, suspend_and_resume_keep_the_timing_block, KTEST_POINT_ROOT) {
    if (!boot_word("viaide_board") || boot_hex("via_tim", -1) < 0) return;
    running_clock clock;
    struct pciide_softc* sc = configure_once();
    KT_ASSERT_TRUE(sc != nullptr);
    const bus_size_t regs[] = {APO_IDECONF(sc), APO_CTLMISC(sc), APO_DATATIM(sc), APO_MISCTIM(sc)};
    pcireg_t before[4];
    for (int i = 0; i < 4; i++) before[i] = pci_conf_read(sc->sc_pc, sc->sc_tag, regs[i]);
    const int s = splvm();
    KT_EXPECT_TRUE(viaide_suspend(sc->sc_wdcdev.ata.dev, nullptr));
    // What power-down would leave, both channels' enables included.
    for (int i = 0; i < 4; i++) pci_conf_write(sc->sc_pc, sc->sc_tag, regs[i], 0);
    KT_EXPECT_TRUE(viaide_resume(sc->sc_wdcdev.ata.dev, nullptr));
    splx(s);
    for (int i = 0; i < 4; i++) KT_EXPECT_EQ(pci_conf_read(sc->sc_pc, sc->sc_tag, regs[i]), before[i]);
}

// The same through the power framework: the handlers the attachment
// registered, not the driver's routines called by name.
KTEST_AT(viaide_board, power_framework_keeps_the_timing_block, KTEST_POINT_ROOT) {
    if (!boot_word("viaide_board") || boot_hex("via_tim", -1) < 0) return;
    running_clock clock;
    struct pciide_softc* sc = configure_once();
    KT_ASSERT_TRUE(sc != nullptr);
    device_t dev = sc->sc_wdcdev.ata.dev;
    KT_ASSERT_TRUE(device_pmf_is_registered(dev));
    // Beyond the configuration header, which the bus layer keeps itself.
    const bus_size_t regs[] = {APO_IDECONF(sc), APO_CTLMISC(sc), APO_DATATIM(sc), APO_MISCTIM(sc)};
    pcireg_t before[4];
    for (int i = 0; i < 4; i++) before[i] = pci_conf_read(sc->sc_pc, sc->sc_tag, regs[i]);
    const int s = splvm();
    KT_EXPECT_TRUE(pmf_device_suspend(dev, PMF_Q_NONE));
    for (int i = 0; i < 4; i++) pci_conf_write(sc->sc_pc, sc->sc_tag, regs[i], 0);
    KT_EXPECT_TRUE(pmf_device_resume(dev, PMF_Q_NONE));
    splx(s);
    for (int i = 0; i < 4; i++) KT_EXPECT_EQ(pci_conf_read(sc->sc_pc, sc->sc_tag, regs[i]), before[i]);
}

KTEST_AT(viaide_board, sata_port_status_after_the_probe, KTEST_POINT_ROOT) {
    if (!boot_word("viaide_board") || boot_int("via_spd", -1) < 0) return;
    running_clock clock;
    struct pciide_softc* sc = configure_once();
    KT_ASSERT_TRUE(sc != nullptr);
    KT_EXPECT_EQ(sc->sc_wdcdev.ata.probe, wdc_sataprobe);
    KT_EXPECT_EQ(sc->sc_wdcdev.maxdrives, 1);
    struct wdc_channel_regs* wdr = &sc->sc_wdcdev.regs[0];
    const uint32_t sstatus = bus_space_read_4(wdr->sata_iot, wdr->sata_status, 0);
    const int spd = boot_int("via_spd", 0);
    const uint32_t det = sstatus & SStatus_DET_mask;
    if (spd > 0) {
        KT_EXPECT_EQ(det, static_cast<uint32_t>(SStatus_DET_DEV));
        KT_EXPECT_EQ((sstatus & SStatus_SPD_mask) >> SStatus_SPD_shift, static_cast<uint32_t>(spd));
        KT_EXPECT_STREQ(sata_speed(sstatus), spd == 3 ? "6.0Gb/s" : spd == 2 ? "3.0Gb/s" : "1.5Gb/s");
    } else {
        KT_EXPECT_NE(det, static_cast<uint32_t>(SStatus_DET_DEV));
    }
    // Port 1 has no drive: no link there.
    struct wdc_channel_regs* wdr1 = &sc->sc_wdcdev.regs[1];
    KT_EXPECT_EQ(bus_space_read_4(wdr1->sata_iot, wdr1->sata_status, 0) & SStatus_DET_mask, 0u);
}
