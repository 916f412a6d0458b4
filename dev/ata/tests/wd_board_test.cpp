// The whole disk stack on the board: the machine configured as main's step
// does it (PCI IDE function, channel, atabus thread, wd), then seeded
// patterns written through wdstrategy and read back.  The runs that ask
// for it ("wd_board" on the command line) name the transfer mode they set
// up in the emulator ("wd_mode=0" PIO, 1 multiword DMA, 2 Ultra-DMA) and,
// with "wd_lba48", a drive whose 28-bit range ends at sector 4096; the host
// checks the image afterwards (tools/tests/wd_image_check.py, whose
// pattern and regions these are).

#include <stdint.h>

#include <machine/bootconfig.h>
#include <machine/intr.h>

#include "dev/ata/wdvar.h"
#include "arch/arm/kcore_dump.h"
#include "kern/kern_clock_standin.h"
#include "kern/tests/ktest_cpu.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/buf.h"
#include "sys/device.h"
#include "sys/disklabel.h"
#include "sys/dkwedge.h"
#include "sys/dkio.h"
#include "sys/file.h"
#include "sys/iostat.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/stat.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

constexpr int kSector = 512;

struct Region {
    int64_t lba;
    int nsec;
};
// Single sectors, a multiple-mode run, a 64 KiB transfer and one sector
// at the end of the first 8192 sectors; past 4096 only with "wd_lba48".
constexpr Region kRegions[] = {{1, 1}, {100, 8}, {1000, 128}, {3000, 17}, {8191, 1}};
constexpr Region kRegions48[] = {{4090, 12}, {6000, 40}};

bool boot_word(const char* w) {
    int on = 0;
    return get_bootconf_option(boot_args, w, BOOTOPT_TYPE_BOOLEAN, &on) && on;
}

int boot_int(const char* w, int dflt) {
    int v = dflt;
    (void)get_bootconf_option(boot_args, w, BOOTOPT_TYPE_INT, &v);
    return v;
}

uint8_t pattern(int seed, int64_t lba, int i) {
    return static_cast<uint8_t>(seed * 31 + lba * 131 + i * 7 + (i >> 8));
}

bool configured;
struct wd_softc* wd0;

// Configures the machine once and waits for the channel's configuration
// thread to attach wd0.
struct wd_softc* configure_once() {
    if (configured) return wd0;
    if (!boot_word("wd_board")) return nullptr;
    configured = true;
    ktest_cpu::fixture f;
    prop_test_init();
    // What start-up's steps 43, 53 and 54 make, which the test points
    // come before: the statistics list, the "bio" soft interrupt for
    // completions at interrupt time, the wedge driver.
    iostat_init();
    bufinit2();
    dkwedge_init();
    // The clock (step 68): while the system is cold the ATA stack's
    // sleepers wait a tick at a time.
    initclocks();
    config_init();
    SetCPSR(I32_bit, 0);
    cpu_configure();
    // The channels' configuration threads attach the drives and set their
    // modes; each pass holds a pending count.
    for (int i = 0; i < 2000000 && config_pending != 0; i++) yield();
    device_t d = device_find_by_xname("wd0");
    wd0 = d != nullptr ? static_cast<struct wd_softc*>(device_private(d)) : nullptr;
    return wd0;
}

// One transfer through the strategy routine; its error.
int transfer(dev_t dev, int64_t blkno, void* data, int bytes, bool read) {
    struct buf* bp = getiobuf(nullptr, true);
    bp->b_dev = dev;
    bp->b_blkno = blkno;
    bp->b_bcount = bytes;
    bp->b_data = data;
    bp->b_flags = read ? B_READ : B_WRITE;
    bp->b_iodone = nullptr;
    bp->b_oflags = 0;
    bp->b_error = 0;
    bp->b_resid = 0;
    bp->b_proc = nullptr;
    wdstrategy(bp);
    int error = biowait(bp);
    if (error == 0 && bp->b_resid != 0) error = -1;
    putiobuf(bp);
    return error;
}

}  // namespace

KTEST_AT(wd, seeded_patterns_round_trip, KTEST_POINT_ROOT) {
    // The level lowered and IRQs open for the test: the transfers
    // complete by interrupt.
    ktest_cpu::fixture f;
    SetCPSR(I32_bit, 0);
    struct wd_softc* wd = configure_once();
    if (!configured) return;  // a run without the disk
    KT_ASSERT_TRUE(wd != nullptr);

    const int mode = boot_int("wd_mode", 2);
    const uint16_t flags = wd->drvp->drive_flags;
    KT_EXPECT_EQ((flags & DRVF_UDMA) != 0, mode == 2);
    KT_EXPECT_EQ((flags & DRVF_DMA) != 0, mode == 1);
    const bool lba48 = boot_word("wd_lba48");
    if (lba48) {
        KT_EXPECT_TRUE((wd->sc_flags & WDF_LBA48) != 0);
        KT_EXPECT_EQ(wd->sc_capacity28, 4096u);
    }
    KT_EXPECT_EQ(wd->sc_capacity, static_cast<uint64_t>(boot_int("wd_sectors", 8192)));

    const int seed = boot_int("wd_seed", 1);
    const dev_t dev = wd_makedev(16, 0, RAW_PART);
    KT_ASSERT_EQ(wdopen(dev, FREAD | FWRITE, S_IFCHR, curlwp), 0);
    const uint64_t writes0 = wd->sc_dk.dk_stats->io_writes, reads0 = wd->sc_dk.dk_stats->io_reads;

    int n = 0;
    for (int pass = 0; pass < 2; pass++) {
        const Region* regions = pass == 0 ? kRegions : kRegions48;
        const int count = pass == 0 ? static_cast<int>(sizeof kRegions / sizeof kRegions[0])
                                    : static_cast<int>(sizeof kRegions48 / sizeof kRegions48[0]);
        if (pass == 1 && !lba48) break;
        for (int r = 0; r < count; r++) {
            const Region& g = regions[r];
            const int bytes = g.nsec * kSector;
            auto* out = static_cast<uint8_t*>(kmem_alloc(static_cast<size_t>(bytes), KM_SLEEPOK));
            auto* in = static_cast<uint8_t*>(kmem_zalloc(static_cast<size_t>(bytes), KM_SLEEPOK));
            for (int s = 0; s < g.nsec; s++)
                for (int i = 0; i < kSector; i++) out[s * kSector + i] = pattern(seed, g.lba + s, i);
            KT_EXPECT_EQ(transfer(dev, g.lba, out, bytes, false), 0);
            KT_EXPECT_EQ(transfer(dev, g.lba, in, bytes, true), 0);
            KT_EXPECT_MEMEQ(in, out, static_cast<size_t>(bytes));
            kmem_free(out, static_cast<size_t>(bytes));
            kmem_free(in, static_cast<size_t>(bytes));
            n++;
        }
    }
    // Each request went out once and came back once.
    KT_EXPECT_EQ(wd->sc_dk.dk_stats->io_busy, 0);
    KT_EXPECT_EQ(wd->sc_dk.dk_stats->io_writes - writes0, static_cast<uint64_t>(n));
    KT_EXPECT_EQ(wd->sc_dk.dk_stats->io_reads - reads0, static_cast<uint64_t>(n));

    int one = 1;
    KT_EXPECT_EQ(wdioctl(dev, DIOCCACHESYNC, &one, FREAD | FWRITE, curlwp), 0);
    KT_EXPECT_EQ(wdclose(dev, FREAD | FWRITE, S_IFCHR, curlwp), 0);
}

// With "wd_dump" (and a 16 MiB board): the crash-dump header written
// through wddump to a swap partition wd0b, found where the dump layout
// puts it.
KTEST_AT(wd, dump_header_reaches_the_swap_partition, KTEST_POINT_ROOT) {
    ktest_cpu::fixture f;
    SetCPSR(I32_bit, 0);
    struct wd_softc* wd = configure_once();
    if (!configured || !boot_word("wd_dump")) return;
    KT_ASSERT_TRUE(wd != nullptr);
    const dev_t raw = wd_makedev(16, 0, RAW_PART);
    KT_ASSERT_EQ(wdopen(raw, FREAD | FWRITE, S_IFCHR, curlwp), 0);

    constexpr uint32_t kSwapStart = 16384, kSwapSize = 40000;
    auto* lp = static_cast<struct disklabel*>(kmem_zalloc(sizeof(struct disklabel), KM_SLEEPOK));
    KT_ASSERT_EQ(wdioctl(raw, DIOCGDINFO, lp, FREAD, curlwp), 0);
    lp->d_partitions[1] = {kSwapSize, kSwapStart, 0, FS_SWAP, 0, 0};
    lp->d_checksum = 0;
    lp->d_checksum = dkcksum(lp);
    KT_ASSERT_EQ(wdioctl(raw, DIOCSDINFO, lp, FREAD | FWRITE, curlwp), 0);
    kmem_free(lp, sizeof(struct disklabel));

    const dev_t swap = wd_makedev(16, 0, 1);
    KT_EXPECT_EQ(wdsize(swap), static_cast<int>(kSwapSize));
    dumpdev = swap;
    dumplo = 0;
    cpu_dumpconf();
    KT_ASSERT_GT(dumplo, 0L);
    KT_EXPECT_EQ(cpu_dump(), 0);
    KT_EXPECT_EQ(wddoingadump, 0);
    dumpdev = NODEV;

    auto* blk = static_cast<uint8_t*>(kmem_zalloc(kSector, KM_SLEEPOK));
    KT_EXPECT_EQ(transfer(raw, kSwapStart + dumplo, blk, kSector, true), 0);
    const uint8_t magic[4] = {0x04, 0x8f, 0x8f, 0xca};
    KT_EXPECT_MEMEQ(blk, magic, sizeof magic);
    kmem_free(blk, kSector);
    KT_EXPECT_EQ(wdclose(raw, FREAD | FWRITE, S_IFCHR, curlwp), 0);
}
