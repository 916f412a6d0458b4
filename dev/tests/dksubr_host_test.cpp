// The common disk-driver routines over a RAM driver built on them: the
// raw partition's bounds, opens beside wedges, the fallback and default
// labels, the label and strategy requests, the size and dump entries and
// the module.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <machine/cpu.h>

#include "dev/dkvar.h"
#include "dev/dkwedge/tests/dk_test_env.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/bufq.h"
#include "sys/disk.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "tests/host/host_kernel.h"

// Exercises the shared disk code from both sides: tests call the dk_ entry points, and these call
// back into a small driver that keeps its medium in memory. A request goes from drv_strategy
// through dk_strategy into the queue, and drv_start takes it out, copies the bytes and completes
// it, so no interrupt is needed. The one global unit, drv, is shared by the fixture's tests, which
// is why SetUp rebuilds its softc, queue and medium each time. Its paused and fail switches let a
// test hold requests in the queue or make them fail.
extern "C" const modinfo_t modinfo_dk_subr;

namespace {

constexpr uint32_t kMajor = 0x70;
// Must agree with the geometry set in SetUp, 32 * 2 * 1 = 64. The edge cases at blocks 62 to 65
// are also written against this value.
constexpr uint64_t kSectors = 64;

// The partition goes into the low bits and the unit stays 0, so dev_of(3) is 0x7003.
dev_t dev_of(uint32_t part) { return (static_cast<dev_t>(kMajor) << 8) | part; }

// Declared ahead because intf needs their addresses while their bodies need intf.
int drv_open(dev_t dev, int flags, int fmt, struct lwp* l);
int drv_close(dev_t dev, int flags, int fmt, struct lwp* l);
void drv_strategy(struct buf* bp);
void drv_start(struct dk_softc* dksc);

// The 5 and the name come back in the labels built by the common code, as d_drive_type and
// d_type_name, and the name also appears in the size warnings.
const struct dk_intf intf = {5, "ramdk", drv_open, drv_close, drv_strategy, drv_start};

struct ramdk {
    struct dk_softc dksc;
    uint8_t data[kSectors * DEV_BSIZE];
    // While set, drv_start leaves requests in the queue. Clearing it starts nothing by itself; the
    // test must call drv_start afterwards.
    bool paused;
    bool fail;                    // every transfer fails with EIO
    std::vector<int64_t> served;  // b_rawblkno, in service order
} drv;

int drv_open(dev_t dev, int flags, int fmt, struct lwp* l) { return dk_open(&intf, &drv.dksc, dev, flags, fmt, l); }
int drv_close(dev_t dev, int flags, int fmt, struct lwp* l) {
    return dk_close(&intf, &drv.dksc, dev, flags, fmt, l);
}
void drv_strategy(struct buf* bp) { dk_strategy(&intf, &drv.dksc, bp); }

// Empties the queue in one call. Each buffer taken out is completed exactly once, on the failing
// path as well as the copying one, or its biowait would never return.
void drv_start(struct dk_softc* dksc) {
    if (drv.paused) return;
    while (struct buf* bp = bufq_get(dksc->sc_bufq)) {
        // Recorded before the outcome is decided, so failed transfers count as served too.
        drv.served.push_back(bp->b_rawblkno);
        if (drv.fail) {
            bp->b_error = EIO;
            bp->b_resid = bp->b_bcount;
            biodone(bp);
            continue;
        }
        // Uses the absolute block that dk_strategy worked out, not b_blkno. There is no range
        // check here because the request has already been trimmed: 1024 bytes at block 63 arrive
        // as 512 and end exactly at the end of data.
        uint8_t* at = drv.data + bp->b_rawblkno * DEV_BSIZE;
        if (bp->b_flags & B_READ)
            memcpy(bp->b_data, at, static_cast<size_t>(bp->b_bcount));
        else
            memcpy(at, bp->b_data, static_cast<size_t>(bp->b_bcount));
        // Set before biodone, since the waiter may read or release the buffer as soon as it is
        // done.
        bp->b_resid = 0;
        biodone(bp);
    }
}

// Builds a busy read request that belongs to no vnode. The caller must wait for it with biowait
// and then release it with putiobuf. The raw block number is left for the strategy path to fill
// in.
struct buf* request(uint32_t part, int64_t blkno, void* data, int bcount) {
    struct buf* bp = getiobuf(nullptr, true);
    bp->b_dev = dev_of(part);
    bp->b_blkno = blkno;
    bp->b_bcount = bcount;
    bp->b_data = data;
    bp->b_flags = B_READ;
    bp->b_cflags = BC_BUSY;
    return bp;
}

class DkSubrTest : public ::testing::Test {
protected:
    void SetUp() override {
        dk_test_env_up();
        // Comes before the queue is allocated and the flags are set, because it resets both.
        dk_sc_init(&drv.dksc, "ramdk0");
        memset(drv.data, 0, sizeof drv.data);
        drv.paused = false;
        drv.fail = false;
        drv.served.clear();
        struct disk* dk = &drv.dksc.sc_dkdev;
        disk_init(dk, drv.dksc.sc_xname, nullptr);
        disk_attach(dk);
        dk->dk_geom.sectors_per_unit = kSectors;
        dk->dk_geom.sector_size = DEV_BSIZE;
        dk->dk_geom.sectors_per_track = 32;
        dk->dk_geom.tracks_per_cylinder = 2;
        dk->dk_geom.cylinders_per_unit = 1;
        // Sorting by raw block matches what drv_start reads from each buffer.
        ASSERT_EQ(bufq_alloc(&drv.dksc.sc_bufq, "disksort", BUFQ_SORT_RAW), 0);
        // Without this flag, opens, requests and label calls fail with ENXIO.
        drv.dksc.sc_flags = DKF_INITED;
    }
    void TearDown() override {
        // Frees whichever queue the unit holds now, which after a strategy change is the
        // replacement and not the one from SetUp.
        bufq_free(drv.dksc.sc_bufq);
        disk_detach(&drv.dksc.sc_dkdev);
        disk_destroy(&drv.dksc.sc_dkdev);
    }
    struct disk* dk() { return &drv.dksc.sc_dkdev; }
};

TEST_F(DkSubrTest, TheNameIsCutToEightBytesAndTheDiskIsNamedByIt) {
    struct dk_softc sc;
    // Filled with ones so that the zero flags and null queue below can only come from dk_sc_init.
    memset(&sc, 0xff, sizeof sc);
    dk_sc_init(&sc, "averylongname7");
    EXPECT_EQ(memcmp(sc.sc_xname, "averylon", 8), 0);
    // Compares pointers, not text: the disk refers to the softc's own array, so its name lasts
    // only as long as the softc.
    EXPECT_EQ(sc.sc_dkdev.dk_name, sc.sc_xname);
    EXPECT_EQ(sc.sc_flags, 0u);
    EXPECT_EQ(sc.sc_bufq, nullptr);
}

TEST_F(DkSubrTest, TheRawPartitionIsBoundedByTheMedium) {
    // One request and its expected result. At block 63 only 64 - 63 = 1 sector is left, so 1024
    // bytes shrink to 512 and the residue is 0, measured against the shortened count. Block 64 is
    // end of medium: success with all 512 bytes left over. Anything beyond is EINVAL. Only
    // requests with something to transfer reach the driver.
    struct edge {
        const char* what;
        int64_t blkno;
        int bcount;
        int error;
        int resid;
        int bcount_after;
        size_t served;
    };
    const edge edges[] = {
        {"nothing", 5, 0, 0, 0, 0, 0},
        {"inside", 62, 1024, 0, 0, 1024, 1},
        {"straddling the end", 63, 1024, 0, 0, 512, 1},
        {"exactly at the end", 64, 512, 0, 512, 512, 0},
        {"past the end", 65, 512, EINVAL, 512, 512, 0},
        {"far past the end", 1 << 20, 512, EINVAL, 512, 512, 0},
    };
    std::vector<uint8_t> buf(1024);
    for (const edge& e : edges) {
        SCOPED_TRACE(e.what);
        drv.served.clear();
        struct buf* bp = request(RAW_PART, e.blkno, buf.data(), e.bcount);
        drv_strategy(bp);
        EXPECT_EQ(biowait(bp), e.error);
        EXPECT_EQ(bp->b_resid, e.resid);
        EXPECT_EQ(bp->b_bcount, e.bcount_after);
        EXPECT_EQ(drv.served.size(), e.served);
        putiobuf(bp);
    }
}

TEST_F(DkSubrTest, AnUninitialisedUnitFailsRequestsAndLabelRequests) {
    drv.dksc.sc_flags = 0;
    char data[512];
    struct buf* bp = request(RAW_PART, 0, data, 512);
    drv_strategy(bp);
    EXPECT_EQ(biowait(bp), ENXIO);
    putiobuf(bp);
    struct disklabel lab;
    EXPECT_EQ(dk_ioctl(&intf, &drv.dksc, dev_of(RAW_PART), DIOCGDINFO, &lab, FREAD, curlwp), ENXIO);
    EXPECT_EQ(dk_open(&intf, &drv.dksc, dev_of(0), FREAD, S_IFBLK, curlwp), ENXIO);
    // The size entry reports failure as -1, not as an errno.
    EXPECT_EQ(dk_size(&intf, &drv.dksc, dev_of(RAW_PART)), -1);
}

TEST_F(DkSubrTest, PartitionsOtherThanTheRawOneDoNotOpenBesideWedges) {
    // Only the count is set; no wedge exists, and the count alone is enough to block the open.
    dk()->dk_nwedges = 1;
    EXPECT_EQ(drv_open(dev_of(0), FREAD, S_IFBLK, curlwp), EBUSY);
    EXPECT_EQ(drv_open(dev_of(RAW_PART), FREAD, S_IFCHR, curlwp), 0);
    // A character open is recorded in its own mask, and dk_openmask combines the character and
    // block masks.
    EXPECT_EQ(dk()->dk_copenmask, 1u << RAW_PART);
    EXPECT_EQ(dk()->dk_openmask, 1u << RAW_PART);
    // With the count back at 0, EBUSY no longer hides the check that the partition exists.
    dk()->dk_nwedges = 0;
    EXPECT_EQ(drv_open(dev_of(3), FREAD, S_IFBLK, curlwp), ENXIO);  // no such partition
    EXPECT_EQ(drv_close(dev_of(RAW_PART), FREAD, S_IFCHR, curlwp), 0);
    EXPECT_EQ(dk()->dk_openmask, 0u);
}

TEST_F(DkSubrTest, ADiskWhoseLabelCannotBeReadGetsTheFallbackLabelAtItsFirstOpen) {
    // Makes the label read fail with EIO; the open must still succeed.
    drv.fail = true;
    ASSERT_EQ(drv_open(dev_of(RAW_PART), FREAD, S_IFBLK, curlwp), 0);
    drv.fail = false;
    // Shows that a read was really tried, as failed transfers are recorded too.
    EXPECT_FALSE(drv.served.empty());
    const struct disklabel* lp = dk()->dk_label;
    EXPECT_EQ(strncmp(lp->d_pack_name, "default label", 16), 0);
    // This differs from the plain default label, where the raw partition is FS_UNUSED and the pack
    // is called "fictitious".
    EXPECT_EQ(lp->d_partitions[RAW_PART].p_fs_type, FS_BSDFFS);
    EXPECT_EQ(lp->d_partitions[RAW_PART].p_size, kSectors);
    EXPECT_EQ(lp->d_partition_count, 3);
    // The sum covers the stored checksum as well, so an intact label gives 0.
    EXPECT_EQ(dkcksum(lp), 0);
    EXPECT_EQ(strncmp(lp->d_type_name, "ramdk", 16), 0);

    struct disklabel got;
    EXPECT_EQ(dk_ioctl(&intf, &drv.dksc, dev_of(RAW_PART), DIOCGDINFO, &got, FREAD, curlwp), 0);
    EXPECT_EQ(memcmp(&got, lp, sizeof got), 0);
    uint8_t old[DISKLABEL_OLD_SIZE];
    EXPECT_EQ(dk_ioctl(&intf, &drv.dksc, dev_of(RAW_PART), ODIOCGDINFO, old, FREAD, curlwp), 0);
    // The old form is a leading part of the current label, so only its shorter length is compared.
    EXPECT_EQ(memcmp(old, lp, sizeof old), 0);
    // Nine partitions are more than the old form accepts, while the 3 of the fallback label
    // passed.
    dk()->dk_label->d_partition_count = 9;
    EXPECT_EQ(dk_ioctl(&intf, &drv.dksc, dev_of(RAW_PART), ODIOCGDINFO, old, FREAD, curlwp), ENOTTY);
    struct partinfo pi;
    EXPECT_EQ(dk_ioctl(&intf, &drv.dksc, dev_of(RAW_PART), DIOC_PARTINFO, &pi, FREAD, curlwp), 0);
    // The request hands out pointers into the label in memory, not copies, so later changes to
    // that label show through them.
    EXPECT_EQ(pi.disklab, dk()->dk_label);
    EXPECT_EQ(pi.part, &dk()->dk_label->d_partitions[RAW_PART]);
    EXPECT_EQ(drv_close(dev_of(RAW_PART), FREAD, S_IFBLK, curlwp), 0);
}

TEST_F(DkSubrTest, TheReasonForNoLabelIsToldOnlyWhenAskedFor) {
    drv.fail = true;
    (void)host::console_take();
    dk_getdisklabel(&intf, &drv.dksc, dev_of(RAW_PART));
    EXPECT_EQ(host::console_take(), "");
    drv.dksc.sc_flags |= DKF_WARNLABEL;
    dk_getdisklabel(&intf, &drv.dksc, dev_of(RAW_PART));
    const std::string out = host::console_take();
    // A test for the prefix only; the wording of the reason is left open.
    EXPECT_EQ(out.rfind("ramdk0: ", 0), 0u) << out;
    EXPECT_EQ(strncmp(dk()->dk_label->d_pack_name, "default label", 16), 0);
}

TEST_F(DkSubrTest, ALabelLargerThanTheDiskIsWarnedAboutWhenChecked) {
    struct disklabel lab;
    dk_getdefaultlabel(&intf, &drv.dksc, &lab);
    // Two faults are planted against 64 sectors: a total of 100, and partition a ending at 0 + 80
    // = 80. The raw partition ends at 64 and partition d at 20 + 10 = 30, so neither may be warned
    // about.
    lab.d_sectors_per_unit = 100;
    lab.d_partition_count = 4;
    lab.d_partitions[0] = {80, 0, 0, FS_BSDFFS, 0, 0};
    lab.d_partitions[RAW_PART].p_size = 64;
    lab.d_partitions[3] = {10, 20, 0, FS_BSDFFS, 0, 0};
    // The field must be zero while summing, because dkcksum includes it.
    lab.d_checksum = 0;
    lab.d_checksum = dkcksum(&lab);
    // Put straight on the medium, so dk_getdisklabel has to find it by reading.
    memcpy(drv.data + LABELSECTOR * DEV_BSIZE, &lab, sizeof lab);
    (void)host::console_take();
    dk_getdisklabel(&intf, &drv.dksc, dev_of(RAW_PART));
    EXPECT_EQ(host::console_take(), "");  // not checked
    // The oversized label is taken into use as it stands; the check only adds warnings.
    EXPECT_EQ(dk()->dk_label->d_sectors_per_unit, 100u);
    drv.dksc.sc_flags |= DKF_LABELSANITY;
    dk_getdisklabel(&intf, &drv.dksc, dev_of(RAW_PART));
    EXPECT_EQ(host::console_take(),
              "WARNING: ramdk0: total sector size in disklabel (100) != the size of ramdk (64)\n"
              "WARNING: ramdk0: end of partition `a' exceeds the size of ramdk (64)\n");
}

TEST_F(DkSubrTest, TheDefaultLabelCapsTheSectorCountAt32Bits) {
    // One more than 32 bits can hold. Plain truncation would give 0 sectors, so 4294967295 is
    // expected.
    dk()->dk_geom.sectors_per_unit = 1ull << 32;
    struct disklabel lab;
    // A non-zero fill, so that the empty partition 5 below proves the label was cleared.
    memset(&lab, 0xee, sizeof lab);
    EXPECT_EQ(dk_ioctl(&intf, &drv.dksc, dev_of(RAW_PART), DIOCGDEFLABEL, &lab, FREAD, curlwp), 0);
    EXPECT_EQ(lab.d_sectors_per_unit, 4294967295u);
    EXPECT_EQ(lab.d_partitions[RAW_PART].p_size, 4294967295u);
    EXPECT_EQ(lab.d_partitions[RAW_PART].p_fs_type, FS_UNUSED);
    // 32 sectors per track times 2 tracks per cylinder.
    EXPECT_EQ(lab.d_sectors_per_cylinder, 64u);
    EXPECT_EQ(lab.d_magic, DISKMAGIC);
    EXPECT_EQ(lab.d_magic2, DISKMAGIC);
    EXPECT_EQ(lab.d_rpm, 3600);
    EXPECT_EQ(lab.d_interleave, 1);
    EXPECT_EQ(lab.d_drive_type, 5);
    EXPECT_EQ(lab.d_partition_count, 3);
    EXPECT_EQ(strncmp(lab.d_pack_name, "fictitious", 16), 0);
    EXPECT_EQ(lab.d_partitions[5].p_size, 0u);  // cleared first
    EXPECT_EQ(dkcksum(&lab), 0);
}

TEST_F(DkSubrTest, RequestsThatChangeTheLabelNeedWritingAndTheWritableBitFollowsItsRequest) {
    struct disklabel lab;
    dk_getdefaultlabel(&intf, &drv.dksc, &lab);
    // The open mode passed in decides: with FREAD alone, both the label and the writable bit are
    // refused with EBADF.
    EXPECT_EQ(dk_ioctl(&intf, &drv.dksc, dev_of(RAW_PART), DIOCSDINFO, &lab, FREAD, curlwp), EBADF);
    int on = 1;
    EXPECT_EQ(dk_ioctl(&intf, &drv.dksc, dev_of(RAW_PART), DIOCWLABEL, &on, FREAD, curlwp), EBADF);
    EXPECT_EQ(dk_ioctl(&intf, &drv.dksc, dev_of(RAW_PART), DIOCWLABEL, &on, FWRITE, curlwp), 0);
    EXPECT_NE(drv.dksc.sc_flags & DKF_WLABEL, 0u);
    on = 0;
    EXPECT_EQ(dk_ioctl(&intf, &drv.dksc, dev_of(RAW_PART), DIOCWLABEL, &on, FWRITE, curlwp), 0);
    EXPECT_EQ(drv.dksc.sc_flags & DKF_WLABEL, 0u);

    lab.d_partition_count = 4;
    lab.d_partitions[1] = {10, 32, 0, FS_SWAP, 0, 0};
    lab.d_checksum = 0;
    lab.d_checksum = dkcksum(&lab);
    ASSERT_EQ(dk_ioctl(&intf, &drv.dksc, dev_of(RAW_PART), DIOCSDINFO, &lab, FWRITE, curlwp), 0);
    EXPECT_EQ(dk()->dk_label->d_partitions[1].p_size, 10u);
    // The flag may be set only during the request; it must not remain after the return.
    EXPECT_EQ(drv.dksc.sc_flags & DKF_LABELLING, 0u);
    int flush = 1;
    EXPECT_EQ(dk_ioctl(&intf, &drv.dksc, dev_of(RAW_PART), DIOCCACHESYNC, &flush, FWRITE, curlwp), ENOTTY);
}

TEST_F(DkSubrTest, TheSizeIsKnownOnlyForSwapPartitions) {
    struct disklabel* lp = dk()->dk_label;
    // Written directly into the label in memory, so nothing on the medium matters here.
    dk_getdefaultlabel(&intf, &drv.dksc, lp);
    lp->d_partition_count = 4;
    lp->d_partitions[1] = {10, 32, 0, FS_SWAP, 0, 0};
    lp->d_partitions[3] = {20, 40, 0, FS_BSDFFS, 0, 0};
    // Open, so the size query does not read the label again.
    dk()->dk_bopenmask = dk()->dk_openmask = (1u << 1) | (1u << 3);
    // The partition's 10 sectors come back unscaled, as the sector size is DEV_BSIZE.
    EXPECT_EQ(dk_size(&intf, &drv.dksc, dev_of(1)), 10);
    EXPECT_EQ(dk_size(&intf, &drv.dksc, dev_of(3)), -1);
    // The query must leave the open masks as it found them.
    EXPECT_EQ(dk()->dk_openmask, (1u << 1) | (1u << 3));
}

TEST_F(DkSubrTest, ANewStrategyTakesTheQueuedRequestsInTheirOrder) {
    // Holds the three requests in the queue, so there is something to move when the strategy
    // changes.
    drv.paused = true;
    std::vector<uint8_t> buf(3 * 512);
    const int64_t blocks[] = {30, 10, 20};
    std::vector<struct buf*> bps;
    for (int i = 0; i < 3; i++) {
        bps.push_back(request(RAW_PART, blocks[i], buf.data() + 512 * i, 512));
        drv_strategy(bps.back());
    }
    struct disk_strategy dks;
    memset(&dks, 0, sizeof dks);
    libkern::strlcpy(dks.dks_name, "fcfs", sizeof dks.dks_name);
    EXPECT_EQ(dk_ioctl(&intf, &drv.dksc, dev_of(RAW_PART), DIOCSSTRATEGY, &dks, FREAD, curlwp), EBADF);
    // Any non-null parameter will do; the pointer only has to be refused.
    dks.dks_param = &dks;
    EXPECT_EQ(dk_ioctl(&intf, &drv.dksc, dev_of(RAW_PART), DIOCSSTRATEGY, &dks, FWRITE, curlwp), EINVAL);
    dks.dks_param = nullptr;
    struct bufq* const old = drv.dksc.sc_bufq;
    ASSERT_EQ(dk_ioctl(&intf, &drv.dksc, dev_of(RAW_PART), DIOCSSTRATEGY, &dks, FWRITE, curlwp), 0);
    EXPECT_NE(drv.dksc.sc_bufq, old);

    libkern::strlcpy(dks.dks_name, "nosuch", sizeof dks.dks_name);
    // A failed change must leave the current queue in place, with its requests still in it.
    struct bufq* const kept = drv.dksc.sc_bufq;
    EXPECT_EQ(dk_ioctl(&intf, &drv.dksc, dev_of(RAW_PART), DIOCSSTRATEGY, &dks, FWRITE, curlwp), ENOENT);
    EXPECT_EQ(drv.dksc.sc_bufq, kept);
    memset(&dks, 0, sizeof dks);
    EXPECT_EQ(dk_ioctl(&intf, &drv.dksc, dev_of(RAW_PART), DIOCGSTRATEGY, &dks, FREAD, curlwp), 0);
    EXPECT_STREQ(dks.dks_name, "fcfs");

    drv.paused = false;
    // Nothing restarts the queue when paused is cleared, so the driver is started by hand.
    drv_start(&drv.dksc);
    // The old queue's order (the head, then what it had passed), kept by fcfs.
    EXPECT_EQ(drv.served, (std::vector<int64_t>{30, 10, 20}));
    for (struct buf* bp : bps) {
        EXPECT_EQ(biowait(bp), 0);
        putiobuf(bp);
    }
}

TEST_F(DkSubrTest, DumpsAreRefusedAndAComponentLookupNeedsAThread) {
    char page[512];
    EXPECT_EQ(dk_dump(&intf, &drv.dksc, dev_of(1), 0, page, 512), ENXIO);
    // Permission to dump does not change the result for this driver.
    drv.dksc.sc_flags |= DKF_TAKEDUMP;
    EXPECT_EQ(dk_dump(&intf, &drv.dksc, dev_of(1), 0, page, 512), ENXIO);
    // A refused dump must not leave the marker set, or the next attempt would fail with EFAULT
    // instead.
    EXPECT_EQ(dk_dumping, 0);
    // Stands for a dump already under way. The marker is global, so it is put back below for the
    // tests that follow.
    dk_dumping = 1;
    EXPECT_EQ(dk_dump(&intf, &drv.dksc, dev_of(1), 0, page, 512), EFAULT);
    dk_dumping = 0;
    struct vnode* vp = nullptr;
    EXPECT_EQ(dk_lookup(nullptr, nullptr, &vp), ESRCH);
}

// Needs no unit, so it runs without the fixture.
TEST(DkSubrModule, LoadsAndUnloadsAndKnowsNoOtherCommand) {
    EXPECT_EQ(modinfo_dk_subr.mi_modcmd, dk_subr_modcmd);  // this description, not a placeholder
    EXPECT_STREQ(modinfo_dk_subr.mi_name, "dk_subr");
    EXPECT_EQ(modinfo_dk_subr.mi_class, MODULE_CLASS_MISC);
    EXPECT_EQ(modinfo_dk_subr.mi_modcmd(MODULE_CMD_INIT, nullptr), 0);
    EXPECT_EQ(modinfo_dk_subr.mi_modcmd(MODULE_CMD_FINI, nullptr), 0);
    EXPECT_EQ(modinfo_dk_subr.mi_modcmd(MODULE_CMD_STAT, nullptr), ENOTTY);
    EXPECT_EQ(modinfo_dk_subr.mi_modcmd(MODULE_CMD_AUTOUNLOAD, nullptr), ENOTTY);
}

}  // namespace
