// The timing registers of the CMD/Silicon Image, HighPoint, Acard, SiS and
// 82C105 controllers on the board after the drive's modes were set, run
// after ide_board's data test or alone.  The run ("ide_chips" on the
// command line) names the registers to read and
// the values the chip's tables give: crN the configuration offset, cvN the
// value and cmN the bits compared (default all), for N from 0; cmode (0
// PIO, 1 multiword DMA, 2 Ultra-DMA) and cudma the transfer mode the drive
// must be left in.  (The boot line holds 255 characters: hence the short
// words.)

#include <stdint.h>

#include <machine/bootconfig.h>
#include <machine/intr.h>

#include "dev/ata/tests/disk_board_support.h"
#include "dev/ata/wdvar.h"
#include "dev/ic/wdcvar.h"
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
#include "sys/ktest.h"
#include "sys/rnd.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

bool chips_word(const char* w) {
    int on = 0;
    return get_bootconf_option(boot_args, w, BOOTOPT_TYPE_BOOLEAN, &on) && on;
}

bool chips_hex(const char* w, uint32_t& out) {
    int v = 0;
    if (!get_bootconf_option(boot_args, w, BOOTOPT_TYPE_HEXINT, &v)) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

struct wd_softc* chips_wd0() {
    device_t d = device_find_by_xname("wd0");
    return d != nullptr ? static_cast<struct wd_softc*>(device_private(d)) : nullptr;
}

// Start-up's disk services, then autoconfiguration, until wd0 is there
// and the channel threads are done.  A data test of the same run that
// configured the board first leaves wd0 behind.
struct wd_softc* chips_configure() {
    if (struct wd_softc* wd = chips_wd0(); wd != nullptr && wd->sc_capacity != 0) return wd;
    ktest_cpu::fixture f;
    prop_test_init();
    disk_board::start_disk_stack();
    for (int i = 0; i < 1000; i++) {
        struct wd_softc* wd = chips_wd0();
        if (wd != nullptr && wd->sc_capacity != 0 && config_pending <= 0) return wd;
        kpause("chipwait", false, 1, nullptr);
    }
    return nullptr;
}

}  // namespace

KTEST_AT(ide_chips, timing_registers_follow_the_modes, KTEST_POINT_ROOT) {
    if (!chips_word("ide_chips")) return;
    running_clock clock;
    struct wd_softc* wd = chips_configure();
    KT_ASSERT_TRUE(wd != nullptr);
    struct pciide_softc* sc = CHAN_TO_PCIIDE(wd->drvp->chnl);

    uint32_t mode = 0;
    const bool has_mode = chips_hex("cmode", mode);
    if (has_mode) {
        const uint16_t flags = wd->drvp->drive_flags;
        KT_EXPECT_EQ((flags & DRVF_UDMA) != 0, mode == 2);
        KT_EXPECT_EQ((flags & DRVF_DMA) != 0, mode == 1);
    }
    uint32_t udma = 0;
    if (chips_hex("cudma", udma)) KT_EXPECT_EQ(static_cast<uint32_t>(wd->drvp->udma_mode), udma);

    int checked = 0;
    for (int n = 0; n < 8; n++) {
        char rkey[16], vkey[16], mkey[16];
        snprintf(rkey, sizeof rkey, "cr%d", n);
        snprintf(vkey, sizeof vkey, "cv%d", n);
        snprintf(mkey, sizeof mkey, "cm%d", n);
        uint32_t reg = 0, value = 0, mask = 0xffffffffu;
        if (!chips_hex(rkey, reg)) break;
        KT_ASSERT_TRUE(chips_hex(vkey, value));
        (void)chips_hex(mkey, mask);
        const uint32_t word = pci_conf_read(sc->sc_pc, sc->sc_tag, static_cast<int>(reg & ~3u));
        if ((word & mask) != value) kern::printf("# ide_chips: register 0x%x reads 0x%08x\n", (unsigned)reg, (unsigned)word);
        KT_EXPECT_EQ(word & mask, value);
        checked++;
    }
    KT_EXPECT_TRUE(checked > 0 || has_mode);
}
