// The controller variants, the error paths, a power cut and the crash dump
// over the whole disk stack on the board: PCI IDE function, channel,
// atabus thread and wd0, configured as main's step does it.  The runs that
// ask for it ("ide_board" on the command line) give the emulator the
// controller, drive and faults, and tell the test what to expect with
// further words (ide_*); tools/tests/ide_board_check.py checks the image
// afterwards with the same pattern.

#include <stdint.h>

#include <machine/bootconfig.h>
#include <machine/intr.h>

#include "dev/ata/tests/disk_board_support.h"
#include "arch/arm/kcore_dump.h"
#include "dev/ata/wdvar.h"
#include "dev/ic/wdcvar.h"
#include "dev/pci/pcivar.h"
#include "dev/pci/pciidevar.h"
#include "kern/kern_rnd_internal.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/running_clock.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/buf.h"
#include "sys/device.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/dkwedge.h"
#include "sys/errno.h"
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

uint8_t pattern(int seed, int64_t lba, int i) {
    return static_cast<uint8_t>(seed * 31 + lba * 131 + i * 7 + (i >> 8));
}

void fill(uint8_t* p, int seed, int64_t lba, int nsec) {
    for (int s = 0; s < nsec; s++)
        for (int i = 0; i < kSector; i++) p[s * kSector + i] = pattern(seed, lba + s, i);
}

bool configured;
struct wd_softc* wd0;

struct wd_softc* unit_softc(int unit) {
    char name[8];
    snprintf(name, sizeof name, "wd%d", unit);
    device_t d = device_find_by_xname(name);
    return d != nullptr ? static_cast<struct wd_softc*>(device_private(d)) : nullptr;
}

struct wd_softc* configure_once() {
    if (configured) return wd0;
    if (!boot_word("ide_board")) return nullptr;
    configured = true;
    ktest_cpu::fixture f;
    prop_test_init();
    disk_board::start_disk_stack();
    // wd0 is named before its attachment ends; the channel threads'
    // configuration passes are over when nothing is pending.
    const int drives = boot_int("ide_drives", boot_word("ide_two") ? 2 : 1);
    for (int i = 0; i < 1000; i++) {
        int ready = 0;
        while (ready < drives && unit_softc(ready) != nullptr && unit_softc(ready)->sc_capacity != 0) ready++;
        if (ready == drives && config_pending <= 0) break;
        kpause("idewait", false, 1, nullptr);
    }
    wd0 = unit_softc(0);
    return wd0 != nullptr && wd0->sc_capacity != 0 ? wd0 : nullptr;
}

struct pciide_softc* controller(struct wd_softc* wd) { return CHAN_TO_PCIIDE(wd->drvp->chnl); }
struct wdc_controller* wdc_of(struct wd_softc* wd) { return CHAN_TO_WDC(wd->drvp->chnl); }

// Completions seen by the buffers this file issues.
volatile int completions;
void count_done(struct buf* bp) {
    completions = completions + 1;
    mutex_enter(bp->b_objlock);
    cv_broadcast(&bp->b_done);
    mutex_exit(bp->b_objlock);
}

// One transfer through the strategy routine; its error (-1: a residual
// left on success).  The buffer must complete exactly once.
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
    const int before = completions;
    wdstrategy(bp);
    mutex_enter(bp->b_objlock);
    while ((bp->b_oflags & BO_DONE) == 0) cv_wait(&bp->b_done, bp->b_objlock);
    mutex_exit(bp->b_objlock);
    // A second completion would come at once from the same interrupt.
    kpause("idedone", false, 2, nullptr);
    KT_EXPECT_EQ(completions - before, 1);
    int error = bp->b_error;
    if (error == 0 && bp->b_resid != 0) error = -1;
    putiobuf(bp);
    return error;
}

// The attempts the driver hands the controller, recorded through a copy
// of its bus-method table.
struct Attempt {
    int64_t blkno;
    int bcount;
    uint16_t flags;
};
Attempt attempts[16];
int nattempts;
struct ata_bustype recording_bus;
const struct ata_bustype* real_bus;

int record_bio(struct ata_drive* drvp, struct ata_bio* bio) {
    if (nattempts < 16) attempts[nattempts] = {bio->blkno, bio->bcount, bio->flags};
    nattempts++;
    return real_bus->ata_bio(drvp, bio);
}

struct RecordAttempts {
    struct wd_softc* wd;
    explicit RecordAttempts(struct wd_softc* w) : wd(w) {
        real_bus = wd->atabus;
        recording_bus = *real_bus;
        recording_bus.ata_bio = record_bio;
        nattempts = 0;
        wd->atabus = &recording_bus;
    }
    ~RecordAttempts() { wd->atabus = real_bus; }
};

// The controller's DMA set-up answers, recorded the same way.
int (*real_dma_init)(void*, int, int, void*, size_t, int);
int dma48_calls, dma48_refused, dma_calls;
int record_dma_init(void* arg, int channel, int drive, void* buf, size_t len, int flags) {
    const int rc = real_dma_init(arg, channel, drive, buf, len, flags);
    dma_calls++;
    if (flags & WDC_DMA_LBA48) {
        dma48_calls++;
        if (rc == EINVAL) dma48_refused++;
    }
    return rc;
}

dev_t raw_dev() { return wd_makedev(16, 0, RAW_PART); }

struct Region {
    int64_t lba;
    int nsec;
};
// A single sector, a multiple-mode block, a 64 KiB transfer and one that
// ends in a short block of a multiple-mode run, all below 4096; past it,
// up to the last sector of the disk, only on the 48-bit runs.
constexpr Region kRegions[] = {{2, 1}, {300, 8}, {1200, 128}, {3000, 17}};
constexpr Region kRegions48[] = {{4090, 12}, {6000, 40}, {8191, 1}};
constexpr int kRegions48Count = sizeof kRegions48 / sizeof kRegions48[0];

int round_trip(dev_t dev, int seed, const Region& g) {
    const int bytes = g.nsec * kSector;
    auto* out = static_cast<uint8_t*>(kmem_alloc(static_cast<size_t>(bytes), KM_SLEEPOK));
    auto* in = static_cast<uint8_t*>(kmem_zalloc(static_cast<size_t>(bytes), KM_SLEEPOK));
    fill(out, seed, g.lba, g.nsec);
    int bad = 0;
    if (transfer(dev, g.lba, out, bytes, false) != 0) bad++;
    if (transfer(dev, g.lba, in, bytes, true) != 0) bad++;
    if (memcmp(in, out, static_cast<size_t>(bytes)) != 0) bad++;
    kmem_free(out, static_cast<size_t>(bytes));
    kmem_free(in, static_cast<size_t>(bytes));
    return bad;
}

int match_m1533(const struct pci_attach_info* pa) {
    return (pa->pai_id & 0xffff) == 0x10b9 && (pa->pai_id >> 16) == 0x1533;
}

}  // namespace

// Data moves through the controller the run set up, in the transfer mode
// it names: ide_xfer=0 PIO, 1 multiword DMA, 2 Ultra-DMA at ide_udma;
// with ide_lba48, past the drive's 28-bit range of 4096 sectors, where
// ide_dma48=0 expects the chip to refuse DMA (the transfer goes by PIO)
// and ide_dma48=1 to take it.  ide_native expects the function's own
// interrupt rather than the compatibility lines; ide_cap32 (0 or 1) whether
// PIO goes through the 32-bit data port, ide_multi the sectors per block of
// the multiple-mode commands (1: single-sector commands).  With
// ide_drives=N the drives wd0..wdN-1 sit on channel unit/2, drive unit%2,
// and each moves the pattern of ide_seed + unit.
KTEST_AT(ide_board, moves_data_in_the_mode_set_up, KTEST_POINT_ROOT) {
    if (!boot_word("ide_board") || boot_word("ide_other")) return;
    running_clock clock;  // the channel's time-outs, the driver's retries
    struct wd_softc* first = configure_once();
    KT_ASSERT_TRUE(first != nullptr);
    struct wdc_controller* wdc = wdc_of(first);
    real_dma_init = wdc->dma_init;
    dma48_calls = dma48_refused = dma_calls = 0;
    if (real_dma_init != nullptr) wdc->dma_init = record_dma_init;

    const int drives = boot_int("ide_drives", 1);
    const int xfer = boot_int("ide_xfer", 2);
    const int cap32 = boot_int("ide_cap32", -1);
    const int multi = boot_int("ide_multi", -1);
    const bool lba48 = boot_word("ide_lba48");
    int n = 0;
    for (int unit = 0; unit < drives; unit++) {
        struct wd_softc* wd = unit_softc(unit);
        KT_ASSERT_TRUE(wd != nullptr);
        KT_EXPECT_EQ(wd->sc_capacity, static_cast<uint64_t>(boot_int("ide_sectors", 8192)));
        if (drives > 1) {
            KT_EXPECT_EQ(wd->drvp->chnl->channel, unit / 2);
            KT_EXPECT_EQ(wd->drvp->drive, unit % 2);
        }
        const uint16_t flags = wd->drvp->drive_flags;
        KT_EXPECT_EQ((flags & DRVF_UDMA) != 0, xfer == 2);
        KT_EXPECT_EQ((flags & DRVF_DMA) != 0, xfer == 1);
        if (xfer == 2) KT_EXPECT_EQ(wd->drvp->udma_mode, boot_int("ide_udma", 5));
        if (cap32 >= 0) KT_EXPECT_EQ((flags & DRVF_CAP32) != 0, cap32 == 1);
        if (multi >= 0) KT_EXPECT_EQ(wd->sc_wdc_bio.multi, multi);
        if (boot_word("ide_native")) KT_EXPECT_TRUE(controller(wd)->sc_pci_ih != nullptr);
        KT_EXPECT_TRUE(wdc_of(wd) == wdc);

        const int seed = boot_int("ide_seed", 3) + unit;
        const dev_t dev = wd_makedev(16, unit, RAW_PART);
        KT_ASSERT_EQ(wdopen(dev, FREAD | FWRITE, S_IFCHR, curlwp), 0);
        const uint64_t w0 = wd->sc_dk.dk_stats->io_writes, r0 = wd->sc_dk.dk_stats->io_reads;
        int here = 0;
        for (const Region& g : kRegions) {
            KT_EXPECT_EQ(round_trip(dev, seed, g), 0);
            here++;
        }
        if (lba48) {
            KT_EXPECT_TRUE((wd->sc_flags & WDF_LBA48) != 0);
            KT_EXPECT_EQ(wd->sc_capacity28, 4096u);
            for (const Region& g : kRegions48) {
                KT_EXPECT_EQ(round_trip(dev, seed, g), 0);
                here++;
            }
        }
        // Each request went out once and came back once.
        KT_EXPECT_EQ(wd->sc_dk.dk_stats->io_busy, 0);
        KT_EXPECT_EQ(wd->sc_dk.dk_stats->io_writes - w0, static_cast<uint64_t>(here));
        KT_EXPECT_EQ(wd->sc_dk.dk_stats->io_reads - r0, static_cast<uint64_t>(here));
        int one = 1;
        KT_EXPECT_EQ(wdioctl(dev, DIOCCACHESYNC, &one, FREAD | FWRITE, curlwp), 0);
        KT_EXPECT_EQ(wdclose(dev, FREAD | FWRITE, S_IFCHR, curlwp), 0);
        n += here;
    }
    wdc->dma_init = real_dma_init;

    if (xfer == 0) KT_EXPECT_EQ(dma_calls, 0);
    else KT_EXPECT_GE(dma_calls, 2 * n);
    const int dma48 = boot_int("ide_dma48", -1);
    if (lba48 && dma48 >= 0) {
        // The 48-bit regions of each drive, each written and read back.
        KT_EXPECT_EQ(dma48_calls, 2 * kRegions48Count * drives);
        KT_EXPECT_EQ(dma48_refused, dma48 == 0 ? 2 * kRegions48Count * drives : 0);
    }
}

// A discard through wd over a byte range whose start falls inside a
// sector of a region written with the pattern: the drive trims exactly the
// whole sectors inside, which read back zero; the partly covered ones keep
// their data (the host checks the image).  On the raw partition the range
// is 510+100 bytes to 530+10 bytes (trimmed: 511..529); with ide_part on
// partition a at 64 of 500 sectors it runs past the partition's end and
// stops there (trimmed: 511..563, the sectors after it kept).  With
// ide_notrim the drive has no TRIM: the discard succeeds and clears nothing.
KTEST_AT(ide_board, discard_zeroes_exactly_the_whole_sectors, KTEST_POINT_ROOT) {
    if (!boot_word("ide_board") || !boot_word("ide_discard")) return;
    running_clock clock;
    struct wd_softc* wd = configure_once();
    KT_ASSERT_TRUE(wd != nullptr);
    struct Case {
        int part;
        Region written;  // absolute
        int64_t offset;  // of the partition
        int64_t pos, len;
        int64_t first, end;  // absolute, the whole sectors discarded
    };
    constexpr Case kRaw = {RAW_PART, {500, 64}, 0, 510 * kSector + 100, 20 * kSector - 90, 511, 530};
    constexpr Case kPart = {0, {500, 80}, 64, (510 - 64) * kSector + 100, 100 * kSector, 511, 564};
    const Case& k = boot_word("ide_part") ? kPart : kRaw;
    const bool trims = !boot_word("ide_notrim");
    const dev_t raw = raw_dev();
    KT_ASSERT_EQ(wdopen(raw, FREAD | FWRITE, S_IFCHR, curlwp), 0);
    const dev_t dev = wd_makedev(16, 0, k.part);
    if (k.part != RAW_PART) {
        KT_ASSERT_EQ(wdopen(dev, FREAD | FWRITE, S_IFCHR, curlwp), 0);
        KT_ASSERT_EQ(static_cast<int64_t>(wd->sc_dk.dk_label->d_partitions[k.part].p_offset), k.offset);
    }
    const int seed = boot_int("ide_seed", 13);
    KT_EXPECT_EQ(round_trip(raw, seed, k.written), 0);
    // Nothing at or past the end of the disk: clipped to it, no error.
    KT_EXPECT_EQ(wddiscard(raw, static_cast<int64_t>(wd->sc_capacity) * kSector, 8 * kSector), 0);
    KT_EXPECT_EQ(wddiscard(dev, -kSector, kSector), trims ? EINVAL : 0);
    KT_EXPECT_EQ(wddiscard(dev, k.pos, k.len), 0);

    const int bytes = k.written.nsec * kSector;
    auto* in = static_cast<uint8_t*>(kmem_alloc(static_cast<size_t>(bytes), KM_SLEEPOK));
    auto* expect = static_cast<uint8_t*>(kmem_alloc(static_cast<size_t>(bytes), KM_SLEEPOK));
    fill(expect, seed, k.written.lba, k.written.nsec);
    if (trims)
        memset(expect + (k.first - k.written.lba) * kSector, 0, static_cast<size_t>((k.end - k.first) * kSector));
    KT_EXPECT_EQ(transfer(raw, k.written.lba, in, bytes, true), 0);
    KT_EXPECT_MEMEQ(in, expect, static_cast<size_t>(bytes));
    kmem_free(in, static_cast<size_t>(bytes));
    kmem_free(expect, static_cast<size_t>(bytes));
    int one = 1;
    KT_EXPECT_EQ(wdioctl(raw, DIOCCACHESYNC, &one, FREAD | FWRITE, curlwp), 0);
    if (k.part != RAW_PART) KT_EXPECT_EQ(wdclose(dev, FREAD | FWRITE, S_IFCHR, curlwp), 0);
    KT_EXPECT_EQ(wdclose(raw, FREAD | FWRITE, S_IFCHR, curlwp), 0);
}

// The M5229's timing registers for drive 0 of the primary channel after
// the modes were set: the FIFO and Ultra-DMA word at 0x54, the drive's
// timing byte at 0x5A, the above-mode-2 bit of 0x4B (ide_udma as in the
// data test; -1 for multiword DMA).
KTEST_AT(ide_board, acer_timing_registers_follow_the_modes, KTEST_POINT_ROOT) {
    if (!boot_word("ide_board") || !boot_word("ide_acer")) return;
    running_clock clock;
    struct wd_softc* wd = configure_once();
    KT_ASSERT_TRUE(wd != nullptr);
    struct pciide_softc* sc = controller(wd);
    const pcireg_t word54 = pci_conf_read(sc->sc_pc, sc->sc_tag, 0x54);
    const pcireg_t timing = pci_conf_read(sc->sc_pc, sc->sc_tag, 0x58);
    const pcireg_t r48 = pci_conf_read(sc->sc_pc, sc->sc_tag, 0x48);
    const int udma = boot_int("ide_udma", 5);
    // Ultra-DMA timing codes by mode, PIO timing bytes by mode.
    constexpr uint32_t kUdmaCode[] = {4, 3, 2, 1, 0, 7};
    constexpr uint32_t kPioByte[] = {0x0c, 0x58, 0x44, 0x33, 0x31};
    const uint32_t drive0 = word54 & 0x000f000c;  // channel 0 drive 0 fields
    if (udma >= 0) {
        KT_EXPECT_EQ(drive0, (2u << 2) | 0x80000u | (kUdmaCode[udma] << 16));
        KT_EXPECT_EQ((r48 >> 24) & 0x01, udma >= 3 ? 1u : 0u);
    } else {
        KT_EXPECT_EQ(drive0, 2u << 2);
    }
    KT_EXPECT_EQ((timing >> 16) & 0xff, kPioByte[wd->drvp->pio_mode]);
    KT_EXPECT_EQ(wd->drvp->pio_mode, 4);
}

// A channel reset on the revision with the reset work-around: the ISA
// bridge's byte 0x58 is back to its value afterwards (the emulator's log
// shows the low pulse and its length), and the drive answers.
KTEST_AT(ide_board, channel_reset_restores_the_bridge_state, KTEST_POINT_ROOT) {
    if (!boot_word("ide_board") || !boot_word("ide_reset")) return;
    running_clock clock;
    struct wd_softc* wd = configure_once();
    KT_ASSERT_TRUE(wd != nullptr);
    struct pci_attach_info pa;
    KT_ASSERT_TRUE(pci_find_device(&pa, match_m1533) != 0);
    struct ata_channel* chp = wd->drvp->chnl;
    // The channel's state machine running (its bit set), so that the
    // pulse shows in the log as a fall and a rise.
    const pcireg_t before = pci_conf_read(pa.pai_pc, pa.pai_tag, 0x58) | (0x04u << chp->channel);
    pci_conf_write(pa.pai_pc, pa.pai_tag, 0x58, before);
    const int s = splvm();
    wd->atabus->reset_channel(chp, CMDF_POLL);
    splx(s);
    KT_EXPECT_EQ(pci_conf_read(pa.pai_pc, pa.pai_tag, 0x58), before);
    // The drive answers after it.
    const dev_t dev = raw_dev();
    KT_ASSERT_EQ(wdopen(dev, FREAD | FWRITE, S_IFCHR, curlwp), 0);
    KT_EXPECT_EQ(round_trip(dev, 5, {40, 4}), 0);
    KT_EXPECT_EQ(wdclose(dev, FREAD | FWRITE, S_IFCHR, curlwp), 0);
}

// One request against a drive with a fault: ide_lba and ide_nsec place it,
// ide_write makes it a write, ide_error the error it must end with (0 or
// EIO), ide_tries the attempts the driver makes (with ide_single the
// attempts at the end that go one sector per command), ide_udma_after the
// Ultra-DMA mode the drive is left in.  A request that succeeds is read
// back (or was written) with the pattern.
KTEST_AT(ide_board, faulty_request_ends_as_expected, KTEST_POINT_ROOT) {
    if (!boot_word("ide_board") || !boot_word("ide_fault")) return;
    running_clock clock;
    struct wd_softc* wd = configure_once();
    KT_ASSERT_TRUE(wd != nullptr);
    const dev_t dev = raw_dev();
    KT_ASSERT_EQ(wdopen(dev, FREAD | FWRITE, S_IFCHR, curlwp), 0);
    const int64_t lba = boot_int("ide_lba", 200);
    const int nsec = boot_int("ide_nsec", 8);
    const bool write = boot_word("ide_write");
    const int seed = boot_int("ide_seed", 7);
    const int bytes = nsec * kSector;
    auto* data = static_cast<uint8_t*>(kmem_zalloc(static_cast<size_t>(bytes), KM_SLEEPOK));
    auto* expect = static_cast<uint8_t*>(kmem_alloc(static_cast<size_t>(bytes), KM_SLEEPOK));
    fill(expect, seed, lba, nsec);
    if (write) memcpy(data, expect, static_cast<size_t>(bytes));
    // A read finds the pattern there (media faults spare writes).
    else KT_ASSERT_EQ(transfer(dev, lba, expect, bytes, false), 0);
    int error;
    {
        RecordAttempts rec(wd);
        error = transfer(dev, lba, data, bytes, !write);
    }
    KT_EXPECT_EQ(error, boot_int("ide_error", 0));
    const int tries = boot_int("ide_tries", -1);
    if (tries >= 0) KT_EXPECT_EQ(nattempts, tries);
    const int single = boot_int("ide_single", 0);
    for (int i = 0; i < nattempts && i < 16; i++) {
        KT_EXPECT_EQ(attempts[i].blkno, lba);
        KT_EXPECT_EQ(attempts[i].bcount, bytes);
        KT_EXPECT_EQ((attempts[i].flags & BIOF_SINGLE) != 0, i >= nattempts - single);
    }
    if (error == 0 && !write) KT_EXPECT_MEMEQ(data, expect, static_cast<size_t>(bytes));
    const int udma_after = boot_int("ide_udma_after", -1);
    if (udma_after >= 0) {
        KT_EXPECT_TRUE((wd->drvp->drive_flags & DRVF_UDMA) != 0);
        KT_EXPECT_EQ(wd->drvp->udma_mode, udma_after);
    }
    KT_EXPECT_EQ(wd->sc_dk.dk_stats->io_busy, 0);
    KT_EXPECT_TRUE(wd->sc_bp == nullptr);
    KT_EXPECT_EQ(wd->openings, 1);
    // The drive still works after it, at a place without a fault.
    KT_EXPECT_EQ(round_trip(dev, seed, {1000, 2}), 0);
    const int flush_error = boot_int("ide_flush_error", 0);
    int one = 1;
    KT_EXPECT_EQ(wdioctl(dev, DIOCCACHESYNC, &one, FREAD | FWRITE, curlwp), flush_error);
    kmem_free(data, static_cast<size_t>(bytes));
    kmem_free(expect, static_cast<size_t>(bytes));
    KT_EXPECT_EQ(wdclose(dev, FREAD | FWRITE, S_IFCHR, curlwp), 0);
}

// A drive with a volatile write cache on a backing that drops writes
// after the cache syncs' (ide_kept sectors): what was synced survives, what
// was written after the last sync is gone (the host checks).  The last
// batch goes below the others, so a sync that left the cache full would
// let the last close's flush store it before the synced sectors.
KTEST_AT(ide_board, synced_writes_survive_a_power_cut, KTEST_POINT_ROOT) {
    if (!boot_word("ide_board") || !boot_word("ide_powercut")) return;
    running_clock clock;
    struct wd_softc* wd = configure_once();
    KT_ASSERT_TRUE(wd != nullptr);
    const dev_t dev = raw_dev();
    KT_ASSERT_EQ(wdopen(dev, FREAD | FWRITE, S_IFCHR, curlwp), 0);
    int bits = 0;
    KT_EXPECT_EQ(wdioctl(dev, DIOCGCACHE, &bits, FREAD, curlwp), 0);
    KT_EXPECT_TRUE((bits & 0x2) != 0);  // write cache on
    // Synced batches: 600..615 and 700..707; the lost one: 100..107.
    constexpr Region kSynced[][1] = {{{600, 16}}, {{700, 8}}};
    const int seed = boot_int("ide_seed", 9);
    int one = 1;
    for (const auto& batch : kSynced) {
        KT_EXPECT_EQ(round_trip(dev, seed, batch[0]), 0);
        KT_EXPECT_EQ(wdioctl(dev, DIOCCACHESYNC, &one, FREAD | FWRITE, curlwp), 0);
    }
    KT_EXPECT_EQ(round_trip(dev, seed, {100, 8}), 0);
    KT_EXPECT_EQ(wd->sc_dk.dk_stats->io_busy, 0);
    KT_EXPECT_EQ(wdclose(dev, FREAD | FWRITE, S_IFCHR, curlwp), 0);
}

// A crash dump to the swap partition wd0b of the image's label: the header
// and a marked page reach the disk (the host finds both), and a dump
// entered while one is in progress is refused.
KTEST_AT(ide_board, dump_reaches_the_swap_partition, KTEST_POINT_ROOT) {
    if (!boot_word("ide_board") || !boot_word("ide_dump")) return;
    running_clock clock;
    struct wd_softc* wd = configure_once();
    KT_ASSERT_TRUE(wd != nullptr);
    const dev_t swap = wd_makedev(16, 0, 1);
    KT_ASSERT_GT(wdsize(swap), 0);

    // A page the host looks for: a marker line then a counting pattern.
    auto* page = static_cast<uint8_t*>(kmem_alloc(4096, KM_SLEEPOK));
    for (int i = 0; i < 4096; i++) page[i] = static_cast<uint8_t>(i * 13 + 5);
    memcpy(page, "ide-board dump marker page\n", 27);

    dumpdev = swap;
    dumplo = 0;
    cpu_dumpconf();
    KT_ASSERT_GT(dumplo, 0L);
    printf("ide-board: dump at block %ld of wd0b\n", dumplo);
    // The crash path's own sequence: header, then every RAM page.
    dodumpsys();
    KT_EXPECT_EQ(wddoingadump, 0);

    // Entered again while marked in progress (a fault inside the dump).
    wddoingadump = 1;
    KT_EXPECT_EQ(wddump(swap, dumplo, page, kSector), EFAULT);
    wddoingadump = 0;
    // Refused pieces, each on a fresh dump (a refusal leaves the dump
    // marked in progress): a part sector, blocks outside the partition;
    // then a good block before the dump.
    struct {
        int64_t blkno;
        size_t size;
        int error;
    } const pieces[] = {
        {dumplo - 1, 100, EFAULT},
        {wdsize(swap), kSector, EINVAL},
        {wdsize(swap) - 1, 2 * kSector, EINVAL},
        {-1, kSector, EINVAL},
        {dumplo - 1, kSector, 0},
    };
    for (const auto& p : pieces) {
        wddoingadump = 0;
        KT_EXPECT_EQ(wddump(swap, p.blkno, page, p.size), p.error);
    }
    KT_EXPECT_EQ(wddoingadump, 0);
    dumpdev = NODEV;
    kmem_free(page, 4096);
}

// The cases the benchmark profiles (tools/bench-kernel.sh): 16 reads of
// 4 KiB through the strategy routine, at places the earlier reads leave
// uncached, in the transfer mode the run sets up.
KTEST_AT(ide_board, bench_reads_of_4k, KTEST_POINT_ROOT) {
    if (!boot_word("ide_board") || !boot_word("ide_bench")) return;
    running_clock clock;
    struct wd_softc* wd = configure_once();
    KT_ASSERT_TRUE(wd != nullptr);
    const dev_t dev = raw_dev();
    KT_ASSERT_EQ(wdopen(dev, FREAD | FWRITE, S_IFCHR, curlwp), 0);
    auto* buf = static_cast<uint8_t*>(kmem_alloc(4096, KM_SLEEPOK));
    for (int i = 0; i < 16; i++) KT_EXPECT_EQ(transfer(dev, 64 + 8 * i, buf, 4096, true), 0);
    kmem_free(buf, 4096);
    KT_EXPECT_EQ(wdclose(dev, FREAD | FWRITE, S_IFCHR, curlwp), 0);
}

// Two drives on one OPTi channel share its address-setup field: with PIO 4
// on drive 0 and a slow PIO mode on drive 1 (bus-speed index 0: setup 0
// against 1 or 2), drive 0 is slowed to drive 1's mode; both still move
// data.
KTEST_AT(ide_board, opti_shared_setup_slows_the_faster_drive, KTEST_POINT_ROOT) {
    if (!boot_word("ide_board") || !boot_word("ide_two")) return;
    running_clock clock;
    struct wd_softc* wd = configure_once();
    KT_ASSERT_TRUE(wd != nullptr);
    device_t d1 = device_find_by_xname("wd1");
    KT_ASSERT_TRUE(d1 != nullptr);
    struct wd_softc* wd1 = static_cast<struct wd_softc*>(device_private(d1));
    // Drive 1 below PIO 3 (its address setup is not PIO 4's), drive 0
    // taken down to it.
    KT_EXPECT_LT(wd1->drvp->pio_mode, 3);
    KT_EXPECT_EQ(wd->drvp->pio_mode, wd1->drvp->pio_mode);
    KT_EXPECT_EQ(wd->drvp->drive_flags & (DRVF_DMA | DRVF_UDMA), 0);
    for (int unit = 0; unit < 2; unit++) {
        const dev_t dev = wd_makedev(16, unit, RAW_PART);
        KT_ASSERT_EQ(wdopen(dev, FREAD | FWRITE, S_IFCHR, curlwp), 0);
        KT_EXPECT_EQ(round_trip(dev, 11 + unit, {300, 8}), 0);
        KT_EXPECT_EQ(wdclose(dev, FREAD | FWRITE, S_IFCHR, curlwp), 0);
    }
}
