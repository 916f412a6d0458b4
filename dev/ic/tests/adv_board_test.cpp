// The AdvanSys adapter on the board: the emulator's chip (--scsi adv) with
// a disk at target 0 attaches as adv0, scsibus0 and sd0.  The image is
// seeded by tests/scsi/adv_board_check.py; the cases read the seed, write
// patterns of several sizes (one to 128 sectors, so direct transfers and
// scatter/gather lists) and run eight transfers at once; the host then
// reads the patterns off the image.  With "adv_silent" the chip leaves a
// command unanswered: the time-out aborts it, the second one two seconds
// later resets the bus, and the disk's retry then reads the sector.  With
// "adv_nobus" the adapter fails its bring-up: adv0 stays, without a bus,
// and the machine goes on.  Run only with "adv_board" on the command line.

#include <stdint.h>

#include "dev/ic/advlib.h"
#include "dev/scsipi/scsipiconf.h"
#include "dev/scsipi/sdvar.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/disk.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "dev/scsipi/tests/sd_board_support.h"
#include "ufs/tests/ffs_board_support.h"

namespace {

using namespace sd_board;

struct asc_unit_state* adapter_of(struct sd_softc* sd) {
    device_t bus = device_parent(sd->sc_dev);
    device_t adv = bus ? device_parent(bus) : nullptr;
    if (adv == nullptr || strcmp(device_xname(adv), "adv0") != 0) return nullptr;
    return static_cast<struct asc_unit_state*>(device_private(adv));
}

}  // namespace

KTEST_AT(adv_board, seeded_reads_and_pattern_writes_through_sd0, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("adv_board") || ffs_board::boot_word("adv_silent") || ffs_board::boot_word("adv_nobus"))
        return;
    ktest_clock::running_clock clock;
    struct sd_softc* sd = sd_unit0();
    KT_ASSERT_TRUE(sd != nullptr);
    struct asc_unit_state* sc = adapter_of(sd);
    KT_ASSERT_TRUE(sc != nullptr);
    kern::printf("adv-board: queues %d tags %d id %d ccbs %d\n", sc->max_total_qng, sc->max_tag_qng[0],
                 sc->chip_scsi_id, sc->sc_nccbs);

    const dev_t raw = disk_makedev(kSdMajor, 0, RAW_PART);
    KT_ASSERT_EQ(sdopen(raw, FREAD | FWRITE, S_IFCHR, curlwp), 0);
    constexpr int kMax = 128;
    auto* buf = static_cast<uint8_t*>(kmem_alloc(kMax * kSector, KM_SLEEPOK));
    memset(buf, 0, kMax * kSector);
    KT_EXPECT_EQ(unit_io(raw, true, 100, buf, 64 * kSector), 0);
    KT_EXPECT_TRUE(matches(buf, 100, 64, 1));

    struct Region {
        uint32_t sector;
        int count;
    } const writes[] = {{3000, 1}, {3010, 8}, {3100, kMax}};
    for (const Region& r : writes) {
        fill(buf, r.sector, r.count, 2);
        KT_EXPECT_EQ(unit_io(raw, false, r.sector, buf, r.count * kSector), 0);
        memset(buf, 0, static_cast<size_t>(r.count) * kSector);
        KT_EXPECT_EQ(unit_io(raw, true, r.sector, buf, r.count * kSector), 0);
        KT_EXPECT_TRUE(matches(buf, r.sector, r.count, 2));
    }

    // Eight at once: writes of 64 KiB each (lists of continuation blocks;
    // on the small LRAM more than the chip has room for), then their reads.
    constexpr int kDepth = 8, kEach = 128;
    auto* many = static_cast<uint8_t*>(kmem_alloc(kDepth * kEach * kSector, KM_SLEEPOK));
    struct buf* bps[kDepth];
    for (int i = 0; i < kDepth; i++) {
        const uint32_t at = 5000 + kEach * static_cast<uint32_t>(i);
        fill(many + i * kEach * kSector, at, kEach, 3);
        bps[i] = start_io(raw, false, at, many + i * kEach * kSector, kEach * kSector);
    }
    for (auto* bp : bps) KT_EXPECT_EQ(finish_io(bp), 0);
    memset(many, 0, kDepth * kEach * kSector);
    for (int i = 0; i < kDepth; i++)
        bps[i] = start_io(raw, true, 5000 + kEach * i, many + i * kEach * kSector, kEach * kSector);
    for (int i = 0; i < kDepth; i++) {
        KT_EXPECT_EQ(finish_io(bps[i]), 0);
        KT_EXPECT_TRUE(matches(many + i * kEach * kSector, 5000 + kEach * static_cast<uint32_t>(i), kEach, 3));
    }
    kmem_free(many, kDepth * kEach * kSector);
    KT_EXPECT_EQ(sdclose(raw, FREAD | FWRITE, S_IFCHR, curlwp), 0);
    kmem_free(buf, kMax * kSector);
    KT_EXPECT_EQ(sc->sc_stray_done, 0u);
    kern::printf("adv-board: waits for room %u\n", static_cast<unsigned>(sc->sc_full_waits));
    kern::printf("adv-board: done\n");
}

// The glue's tag choice, as the queue record it last sent holds it (the
// CCB just freed heads the free list): ordered for every 255th request to a
// target, and for one without an asynchronous buffer.  A target without
// tagged queuing gets the same choice without the tag bit.
KTEST_AT(adv_board, every_255th_request_and_synchronous_ones_go_ordered, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("adv_board") || ffs_board::boot_word("adv_silent") || ffs_board::boot_word("adv_nobus"))
        return;
    ktest_clock::running_clock clock;
    struct sd_softc* sd = sd_unit0();
    KT_ASSERT_TRUE(sd != nullptr);
    struct asc_unit_state* sc = adapter_of(sd);
    KT_ASSERT_TRUE(sc != nullptr);
    struct scsipi_periph* periph = sd->sc_periph;
    const dev_t raw = disk_makedev(kSdMajor, 0, RAW_PART);
    KT_ASSERT_EQ(sdopen(raw, FREAD, S_IFCHR, curlwp), 0);
    auto* buf = static_cast<uint8_t*>(kmem_alloc(kSector, KM_SLEEPOK));
    enum class Kind { Async, Sync, NoBuffer };
    struct Case {
        uint16_t before;
        Kind kind;
        bool ordered;
    } const cases[] = {
        {253, Kind::Async, false}, {254, Kind::Async, true}, {255, Kind::Async, false},
        {509, Kind::Async, true},  {0, Kind::Sync, true},    {0, Kind::NoBuffer, true},
    };
    const uint8_t tur[6] = {0, 0, 0, 0, 0, 0};
    for (const Case& c : cases) {
        {
            const int s = splbio();
            sc->reqcnt[0] = c.before;
            splx(s);
        }
        if (c.kind == Kind::Async) {
            // A read of an asynchronous buffer, as the buffer cache's
            // write-behind and read-ahead send them.
            static volatile int async_done;
            async_done = 0;
            struct buf* bp = getiobuf(nullptr, true);
            bp->b_flags = B_READ | B_ASYNC;
            bp->b_cflags = BC_BUSY;
            bp->b_dev = raw;
            bp->b_blkno = 100;
            bp->b_data = buf;
            bp->b_bcount = bp->b_resid = kSector;
            bp->b_iodone = [](struct buf*) { async_done = 1; };
            bdev_strategy(bp);
            for (int i = 0; i < 1000 && !async_done; i++) kpause("advasync", false, 1, nullptr);
            KT_EXPECT_EQ(async_done, 1);
            KT_EXPECT_EQ(bp->b_error, 0);
            putiobuf(bp);
        } else if (c.kind == Kind::Sync) {
            KT_EXPECT_EQ(unit_io(raw, true, 100, buf, kSector), 0);
        } else {
            KT_EXPECT_EQ(scsipi_command(periph, tur, sizeof tur, nullptr, 0, 0, 5000, nullptr, 0), 0);
        }
        const struct adv_ccb* last = sc->sc_free_ccb.tqh_first;
        KT_ASSERT_TRUE(last != nullptr);
        KT_EXPECT_EQ(last->scsiq.tag_code & 0x03, c.ordered ? 0x02 : 0x00);
        KT_EXPECT_EQ((last->scsiq.tag_code & 0x20) != 0, (sc->use_tagged_qng & 0x01) != 0);
    }
    KT_EXPECT_EQ(sdclose(raw, FREAD, S_IFCHR, curlwp), 0);
    kmem_free(buf, kSector);
    // INQUIRY data of fewer than 8 bytes is not looked at.
    if (sc->use_tagged_qng & 0x01) {
        uint8_t inq[36];
        const uint8_t short_inq[6] = {0x12, 0, 0, 0, 7, 0};
        const uint8_t full_inq[6] = {0x12, 0, 0, 0, 36, 0};
        sc->use_tagged_qng &= static_cast<uint8_t>(~0x01);
        KT_EXPECT_EQ(scsipi_command(periph, short_inq, 6, inq, 7, 0, 5000, nullptr, XC_DATA_IN), 0);
        KT_EXPECT_EQ(sc->use_tagged_qng & 0x01, 0);
        KT_EXPECT_EQ(scsipi_command(periph, full_inq, 6, inq, 36, 0, 5000, nullptr, XC_DATA_IN), 0);
        KT_EXPECT_EQ(sc->use_tagged_qng & 0x01, 0x01);
    }
    kern::printf("adv-board: tags checked\n");
}

KTEST_AT(adv_board, a_silent_command_is_aborted_then_the_bus_reset, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("adv_board") || !ffs_board::boot_word("adv_silent") || ffs_board::boot_word("adv_nobus"))
        return;
    ktest_clock::running_clock clock;
    struct sd_softc* sd = sd_unit0();
    KT_ASSERT_TRUE(sd != nullptr);
    KT_ASSERT_TRUE(adapter_of(sd) != nullptr);
    const dev_t raw = disk_makedev(kSdMajor, 0, RAW_PART);
    KT_ASSERT_EQ(sdopen(raw, FREAD, S_IFCHR, curlwp), 0);
    auto* buf = static_cast<uint8_t*>(kmem_alloc(kSector, KM_SLEEPOK));
    // The chip is told (silent-lba=1000,silent-count=2) to leave the read
    // of sector 1000 and its second try unanswered.
    struct timeval t0, t1;
    getmicrouptime(&t0);
    KT_EXPECT_EQ(unit_io(raw, true, 1000, buf, kSector), 0);
    getmicrouptime(&t1);
    KT_EXPECT_TRUE(matches(buf, 1000, 1, 1));
    const long ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_usec - t0.tv_usec) / 1000;
    kern::printf("adv-board: silent read done after %ld ms\n", ms);
    // The disk's time-out, then two seconds more before the reset.
    KT_EXPECT_TRUE(ms >= 62000);
    KT_EXPECT_EQ(sdclose(raw, FREAD, S_IFCHR, curlwp), 0);
    kmem_free(buf, kSector);
}

KTEST_AT(adv_board, a_failed_bring_up_leaves_the_adapter_without_a_bus, KTEST_POINT_ROOT) {
    if (!ffs_board::boot_word("adv_board") || !ffs_board::boot_word("adv_nobus")) return;
    ktest_clock::running_clock clock;
    ffs_board::setup s;
    s.ndrives = 0;
    KT_ASSERT_TRUE(ffs_board::configure(s));
    KT_EXPECT_TRUE(device_find_by_xname("adv0") != nullptr);
    for (int i = 0; i < 300; i++) kpause("advwait", false, 1, nullptr);
    KT_EXPECT_TRUE(device_find_by_xname("scsibus0") == nullptr);
    KT_EXPECT_TRUE(device_find_by_xname("sd0") == nullptr);
    kern::printf("adv-board: no bus\n");
}
