// Wedges on the host over the RAM block driver (vfs/tests/ramblk.h) as the
// parent disks "ramblk0" and "ramblk1": which new wedges a parent takes,
// the slot table, the shared raw vnode, I/O translated by the wedge's
// offset and bounded by its size, deletion of open wedges, the list and
// size requests and the lookups.

#include <gtest/gtest.h>

#include <string.h>
#include <sys/mman.h>

#include <set>
#include <string>
#include <vector>

#include <machine/cpu.h>

#include "dev/dkwedge/dk_internal.h"
#include "dev/dkwedge/tests/dk_test_env.h"
#include "kern/kern_proc_internal.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/sysctl_test_support.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/disk.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/dkwedge.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "uvm/uvm_km.h"
#include "vfs/miscfs/specfs/specdev.h"
#include "vfs/tests/namecache_test_support.h"
#include "vfs/tests/ramblk.h"
#include "vfs/tests/spec_env_host.h"
#include "vfs/vfs_internal.h"

// Checks the wedge driver against two RAM-backed parents by comparing its return values with its
// own records, the parents' open counts and the calls that reach the RAM units. The environment
// hook runs config_init before dkwedge_init, and the fixture calls it before making fresh parents
// for each test. Tests add wedges, open them through the block or character switch, send requests
// with io() and close them. The slot table is global, so tests that expect particular units rely
// on the teardown having emptied it.
void dk_test_env_up() {
    vfs_test::spec_env_up([] {
        prop_test_init();
        config_init();
        dkwedge_init();
    });
}

extern "C" const struct bdevsw dk_bdevsw;
extern "C" const struct cdevsw dk_cdevsw;

namespace {

using ramblk::units;

constexpr uint64_t kParentSectors = ramblk::kUnitBytes / DEV_BSIZE;  // 1024

const struct dkdriver parent_driver = {bdev_strategy, minphys};

// Leaves wr_devname empty: dkwedge_add fills it in on success, and unit_of reads it from there.
struct dkwedge_record record(const char* name, int64_t offset, uint64_t size, const char* parent = "ramblk0",
                             const char* type = "ffs") {
    struct dkwedge_record r;
    memset(&r, 0, sizeof r);
    libkern::strlcpy(reinterpret_cast<char*>(r.wr_wname), name, sizeof r.wr_wname);
    libkern::strlcpy(r.wr_parent, parent, sizeof r.wr_parent);
    r.wr_offset = offset;
    r.wr_size = size;
    libkern::strlcpy(r.wr_ptype, type, sizeof r.wr_ptype);
    return r;
}

// The unit occupies the low 8 bits, so it must stay below 256.
dev_t wedge_bdev(unsigned unit) { return (static_cast<dev_t>(DKWEDGE_MAJOR) << 8) | unit; }

unsigned unit_of(const struct dkwedge_record& r) {
    EXPECT_EQ(strncmp(r.wr_devname, "dk", 2), 0) << r.wr_devname;
    // Parses the whole number after the prefix, so "dk16" gives 16, which the test with seventeen
    // wedges needs.
    return static_cast<unsigned>(atoi(r.wr_devname + 2));
}

// Gives each test two attached parents, where parents[i] is backed by RAM unit i. Both start
// zeroed, so counts and masks checked by a test come from that test alone.
class WedgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        dk_test_env_up();
        for (int i = 0; i < 2; i++) {
            memset(&parents[i], 0, sizeof parents[i]);
            disk_init(&parents[i], kParentNames[i], &parent_driver);
            disk_attach(&parents[i]);
        }
        (void)host::console_take();
    }
    void TearDown() override {
        for (struct disk& p : parents) {
            // Deletes by force, so a test that stopped early with a wedge open still leaves no
            // wedge pointing at a disk about to be destroyed.
            dkwedge_delall(&p);
            disk_detach(&p);
            disk_destroy(&p);
        }
    }

    // Adds and expects success; returns the unit.
    unsigned add(const char* name, int64_t offset, uint64_t size, const char* parent = "ramblk0",
                 const char* type = "ffs") {
        struct dkwedge_record r = record(name, offset, size, parent, type);
        EXPECT_EQ(dkwedge_add(&r), 0) << name;
        return unit_of(r);
    }

    // Names the wedge the way a request does, by device name and parent, and hands back the
    // driver's answer so that tests can expect refusals.
    int del(unsigned unit, const char* parent = "ramblk0") {
        struct dkwedge_record r;
        memset(&r, 0, sizeof r);
        kern::snprintf(r.wr_devname, sizeof r.wr_devname, "dk%u", unit);
        libkern::strlcpy(r.wr_parent, parent, sizeof r.wr_parent);
        return dkwedge_del(&r);
    }

    // A synchronous block request on a wedge; returns b_error, b_resid and
    // the count as the wedge left them.
    struct io_result {
        int error;
        int resid;
        // Smaller than the count asked for when the request was cut at the wedge's end.
        int bcount;
    };
    io_result io(unsigned unit, int64_t blkno, void* data, int bcount, bool read) {
        struct buf* bp = getiobuf(nullptr, true);
        bp->b_dev = wedge_bdev(unit);
        bp->b_blkno = blkno;
        bp->b_bcount = bcount;
        bp->b_data = data;
        bp->b_flags = read ? B_READ : 0;
        bp->b_cflags = BC_BUSY;
        (*dk_bdevsw.d_strategy)(bp);
        const int error = biowait(bp);
        // The results are copied out before the buffer is given back.
        io_result r{error, bp->b_resid, bp->b_bcount};
        putiobuf(bp);
        return r;
    }

    // Static strings, because disk_init may keep only the pointer to the name.
    static constexpr const char* kParentNames[2] = {"ramblk0", "ramblk1"};
    struct disk parents[2];
};

struct add_case {
    const char* what;
    int64_t offset;
    uint64_t size;
    const char* name;
    int expected;
};

// Against one wedge "base" at sectors 100-199 of ramblk0.
TEST_F(WedgeTest, ANewWedgeSharingNoSectorIsTakenAndEveryOverlapIsRefused) {
    // The base wedge ends at sector 199. A range of 0 with size 101 shares just sector 100 and is
    // refused, while 0 with size 100 ends at 99 and is taken. Where both name and range clash, the
    // name decides and the answer is EEXIST. For offset 1 with size UINT64_MAX the sum would wrap
    // to 0, and it must still be refused.
    const add_case cases[] = {
        {"the same wedge again", 100, 100, "base", EEXIST},
        {"the same range, another name", 100, 100, "other", EINVAL},
        {"starting inside", 150, 100, "other", EINVAL},
        {"ending inside", 50, 100, "other", EINVAL},
        {"inside", 120, 10, "other", EINVAL},
        {"enclosing it", 50, 200, "other", EINVAL},
        {"ending at its first sector", 0, 101, "other", EINVAL},
        {"the same name elsewhere", 500, 10, "base", EEXIST},
        {"a negative offset", -1, 10, "other", EINVAL},
        {"an end past the largest sector", 1, UINT64_MAX, "other", EINVAL},
        {"adjacent before", 0, 100, "before", 0},
        {"adjacent after", 200, 50, "after", 0},
        {"beyond the parent's end", 2000, 5000, "beyond", 0},
    };
    for (const add_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from the base wedge alone, so a wedge accepted in an earlier round
        // cannot cause a refusal in this one.
        dkwedge_delall(&parents[0]);
        add("base", 100, 100);
        struct dkwedge_record r = record(c.name, c.offset, c.size);
        EXPECT_EQ(dkwedge_add(&r), c.expected);
        // A refused add must not stay linked on the parent.
        EXPECT_EQ(parents[0].dk_nwedges, c.expected == 0 ? 2u : 1u);
    }
}

TEST_F(WedgeTest, AParentIsRefusedWhileAPartitionIsOpenOrWhenItIsUnknownOrNotOf512ByteSectors) {
    struct dkwedge_record r = record("w", 0, 10, "nosuch0");
    EXPECT_EQ(dkwedge_add(&r), ENODEV);

    parents[0].dk_openmask = 1u << RAW_PART;  // the raw partition does not count
    r = record("w", 0, 10);
    EXPECT_EQ(dkwedge_add(&r), 0);
    // Removes the wedge just made, so that neither its name nor its range can explain the next
    // refusal.
    dkwedge_delall(&parents[0]);
    // Partition 0 stands for an ordinary open partition, which does block new wedges.
    parents[0].dk_openmask = 1u << 0;
    r = record("w", 0, 10);
    EXPECT_EQ(dkwedge_add(&r), EBUSY);
    parents[0].dk_openmask = 0;

    parents[0].dk_blkshift = 3;  // 4096-byte sectors
    r = record("w", 0, 10);
    EXPECT_EQ(dkwedge_add(&r), ENOTSUP);
    parents[0].dk_blkshift = 0;
    EXPECT_EQ(parents[0].dk_nwedges, 0u);
}

TEST_F(WedgeTest, NamesAreUniqueAcrossParentsAndEmptyNamesCount) {
    // Names are checked across all parents, so the second add fails although its sectors lie on
    // another disk.
    add("shared", 0, 10, "ramblk0");
    struct dkwedge_record r = record("shared", 0, 10, "ramblk1");
    EXPECT_EQ(dkwedge_add(&r), EEXIST);
    EXPECT_EQ(parents[1].dk_nwedges, 0u);
    add("", 20, 10, "ramblk1");
    // Sectors 40 to 49 do not touch the first unnamed wedge at 20 to 29, so only the empty name
    // can clash.
    r = record("", 40, 10, "ramblk1");
    EXPECT_EQ(dkwedge_add(&r), EEXIST);
    EXPECT_EQ(parents[1].dk_nwedges, 1u);
}

TEST_F(WedgeTest, TheSeventeenthWedgeGrowsTheTableAndAFreedSlotIsReusedLowestFirst) {
    std::vector<unsigned> units_made;
    for (int i = 0; i < 17; i++) {
        char name[16];
        kern::snprintf(name, sizeof name, "w%d", i);
        // Neighbouring ranges such as 0 to 9 and 10 to 19 touch without sharing a sector.
        units_made.push_back(add(name, 10 * i, 10));
    }
    // Units 0 to 15 fill sixteen slots; unit 16 needs the larger table.
    EXPECT_EQ(ndkwedges, 32u);
    // Holds only when the table was empty at the start of the test.
    for (unsigned i = 0; i < 17; i++) EXPECT_EQ(units_made[i], i);
    EXPECT_EQ(del(3), 0);
    EXPECT_EQ(del(5), 0);
    // Slots 3 and 5 are both free, and the lower goes first. Sectors 30 to 39 are free again too,
    // since they went with the deleted wedge.
    EXPECT_EQ(add("again", 10 * 3, 10), 3u);
    EXPECT_EQ(add("again2", 10 * 5, 10), 5u);
    EXPECT_EQ(ndkwedges, 32u);
    EXPECT_EQ(parents[0].dk_nwedges, 17u);
}

TEST_F(WedgeTest, AddingAnnouncesTheWedgeAndDeletingReportsIt) {
    const unsigned u = add("root", 16, 512, "ramblk0", "ffs");
    // Taking the text also empties the console, so the later check for the deletion message sees
    // only new output.
    const std::string out = host::console_take();
    const std::string dev = "dk" + std::to_string(u);
    EXPECT_NE(out.find(dev + " at ramblk0: root\n"), std::string::npos) << out;
    EXPECT_NE(out.find(dev + ": 512 blocks at 16, type: ffs\n"), std::string::npos) << out;
    // The failed request must leave the wedge in place, which the successful deletion on the next
    // line shows.
    EXPECT_EQ(del(u, "ramblk1"), ESRCH);  // the wrong parent
    EXPECT_EQ(del(u), 0);
    EXPECT_NE(host::console_take().find(dev + " at ramblk0 (root) deleted\n"), std::string::npos);
    EXPECT_EQ(del(u), ESRCH);
}

TEST_F(WedgeTest, OpenWedgesShareOneRawOpenOfTheParent) {
    const unsigned a = add("a", 0, 100);
    const unsigned b = add("b", 100, 100);
    ASSERT_EQ((*dk_bdevsw.d_open)(wedge_bdev(a), FREAD, S_IFBLK, curlwp), 0);
    ASSERT_EQ((*dk_cdevsw.d_open)(wedge_bdev(a), FREAD, S_IFCHR, curlwp), 0);
    ASSERT_EQ((*dk_bdevsw.d_open)(wedge_bdev(b), FREAD, S_IFBLK, curlwp), 0);
    // Counts open wedges, not opens: a is open both as a block and as a character device but adds
    // one, and b adds the other.
    EXPECT_EQ(parents[0].dk_rawopens, 2u);
    ASSERT_NE(parents[0].dk_rawvp, nullptr);
    // The parent's driver saw one open for three opens of wedges, because the later ones reuse
    // dk_rawvp.
    EXPECT_EQ(units[0].open_calls, 1);
    EXPECT_EQ(units[0].opens[RAW_PART], 1);

    EXPECT_EQ((*dk_bdevsw.d_close)(wedge_bdev(a), FREAD, S_IFBLK, curlwp), 0);
    EXPECT_EQ(parents[0].dk_rawopens, 2u);  // a is still open as a character device
    EXPECT_EQ((*dk_cdevsw.d_close)(wedge_bdev(a), FREAD, S_IFCHR, curlwp), 0);
    EXPECT_EQ(parents[0].dk_rawopens, 1u);
    EXPECT_EQ((*dk_bdevsw.d_close)(wedge_bdev(b), FREAD, S_IFBLK, curlwp), 0);
    EXPECT_EQ(parents[0].dk_rawopens, 0u);
    EXPECT_EQ(parents[0].dk_rawvp, nullptr);
    // The single raw open is matched by a single close, made when the last wedge closes.
    EXPECT_EQ(units[0].close_calls, 1);
    EXPECT_EQ(units[0].opens[RAW_PART], 0);
}

TEST_F(WedgeTest, AFailedParentOpenLeavesTheWedgeClosed) {
    const unsigned a = add("a", 0, 100);
    units[0].open_error = EIO;
    EXPECT_EQ((*dk_bdevsw.d_open)(wedge_bdev(a), FREAD, S_IFBLK, curlwp), EIO);
    // Cleared at once, so the injected failure covers just the one open.
    units[0].open_error = 0;
    EXPECT_EQ(parents[0].dk_rawopens, 0u);
    EXPECT_EQ(parents[0].dk_rawvp, nullptr);
    // The open mask has to be clean after the failure; a leftover bit would make the deletion
    // below answer EBUSY.
    EXPECT_EQ(dkwedges[a]->sc_dk.dk_openmask, 0u);
    EXPECT_EQ(del(a), 0);  // not open, so not busy
}

TEST_F(WedgeTest, EntryPointsOfAMissingWedgeAnswerNoDevice) {
    const unsigned a = add("a", 0, 100);
    EXPECT_EQ((*dk_bdevsw.d_open)(wedge_bdev(a + 1), FREAD, S_IFBLK, curlwp), ENODEV);
    // Unit 200 lies far above the slots these tests fill, while a + 1 is simply the next slot with
    // no wedge in it.
    EXPECT_EQ((*dk_bdevsw.d_open)(wedge_bdev(200), FREAD, S_IFBLK, curlwp), ENODEV);
    // This entry returns a size, so a missing wedge is reported as -1 and not as an error number.
    EXPECT_EQ((*dk_bdevsw.d_psize)(wedge_bdev(a + 1)), -1);
    // A closed wedge has no raw vnode to send I/O to.
    char data[512];
    // The strategy entry returns nothing, so the refusal arrives in b_error through biowait.
    EXPECT_EQ(io(a, 0, data, 512, true).error, ENXIO);
}

TEST_F(WedgeTest, IoIsShiftedByTheOffsetAndBoundedByTheWedgesOwnSize) {
    const unsigned a = add("a", 100, 8);
    ASSERT_EQ((*dk_bdevsw.d_open)(wedge_bdev(a), FREAD | FWRITE, S_IFBLK, curlwp), 0);

    std::vector<uint8_t> out(1024, 0x5a);
    // Blocks 1 and 2 of the wedge are parent sectors 101 and 102. The checks below look at the
    // first and last byte written and at the bytes on either side.
    io_result r = io(a, 1, out.data(), 1024, false);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.resid, 0);
    EXPECT_EQ(units[0].data[101 * 512], 0x5a);
    EXPECT_EQ(units[0].data[103 * 512 - 1], 0x5a);
    EXPECT_EQ(units[0].data[103 * 512], 0);
    EXPECT_EQ(units[0].data[101 * 512 - 1], 0);

    struct edge {
        const char* what;
        int64_t blkno;
        int bcount;
        int error;
        int resid;
        int bcount_after;
    };
    // The wedge has blocks 0 to 7. A read of 1024 bytes at block 7 is cut to 512, and its residual
    // is 0 because it is counted against the cut length. At block 8 the read ends without an error
    // and with all 512 bytes left over; at block 9 it is an error.
    const edge edges[] = {
        {"nothing", 3, 0, 0, 0, 0},
        {"inside", 7, 512, 0, 0, 512},
        {"straddling the end", 7, 1024, 0, 0, 512},
        {"exactly at the end", 8, 512, 0, 512, 512},
        {"past the end", 9, 512, EINVAL, 512, 512},
        {"before the start", -1, 512, EINVAL, 512, 512},
    };
    std::vector<uint8_t> in(1024);
    for (const edge& e : edges) {
        SCOPED_TRACE(e.what);
        const int before = units[0].strategy_calls;
        r = io(a, e.blkno, in.data(), e.bcount, true);
        EXPECT_EQ(r.error, e.error);
        EXPECT_EQ(r.resid, e.resid);
        EXPECT_EQ(r.bcount, e.bcount_after);
        // The parent sees a request only when there is something to move: empty, refused and
        // end-of-wedge requests finish inside the wedge driver.
        EXPECT_EQ(units[0].strategy_calls - before, e.resid == 0 && e.bcount > 0 ? 1 : 0);
    }
    // Sector 7 of the wedge is sector 107 of the disk.
    units[0].data[107 * 512] = 0x33;
    r = io(a, 7, in.data(), 512, true);
    EXPECT_EQ(in[0], 0x33);
    // Requests that never reached the parent must have been uncounted as well, or this would stay
    // above 0.
    EXPECT_EQ(dkwedges[a]->sc_iopend, 0u);
    EXPECT_EQ((*dk_bdevsw.d_close)(wedge_bdev(a), FREAD | FWRITE, S_IFBLK, curlwp), 0);
}

TEST_F(WedgeTest, AParentErrorReachesTheRequest) {
    const unsigned a = add("a", 0, 8);
    ASSERT_EQ((*dk_bdevsw.d_open)(wedge_bdev(a), FREAD, S_IFBLK, curlwp), 0);
    char data[512];
    units[0].fail_next = EIO;
    const io_result r = io(a, 0, data, 512, true);
    EXPECT_EQ(r.error, EIO);
    // A failed transfer reports the whole count as not moved.
    EXPECT_EQ(r.resid, 512);
    // The count must drop on the error path too, since a detach sleeps until it reaches 0.
    EXPECT_EQ(dkwedges[a]->sc_iopend, 0u);
    EXPECT_EQ((*dk_bdevsw.d_close)(wedge_bdev(a), FREAD, S_IFBLK, curlwp), 0);
}

TEST_F(WedgeTest, AnOpenWedgeIsBusyUnlessTheDeletionIsForced) {
    const unsigned a = add("a", 0, 8);
    ASSERT_EQ((*dk_bdevsw.d_open)(wedge_bdev(a), FREAD, S_IFBLK, curlwp), 0);
    EXPECT_EQ(del(a), EBUSY);
    // The refused deletion must leave the wedge usable.
    EXPECT_EQ(dkwedges[a]->sc_state, DKW_STATE_RUNNING);
    dkwedge_delall(&parents[0]);
    EXPECT_EQ(parents[0].dk_nwedges, 0u);
    // The forced deletion also does the work of the missing close: the wedge's share of the raw
    // vnode is returned, and with no other wedge open the vnode goes too.
    EXPECT_EQ(parents[0].dk_rawopens, 0u);
    EXPECT_EQ(parents[0].dk_rawvp, nullptr);
    EXPECT_EQ(units[0].opens[RAW_PART], 0);
    EXPECT_EQ(dkwedges[a], nullptr);
}

TEST_F(WedgeTest, AForcedDeletionGivesBackOnlyItsOwnShareOfTheRawVnode) {
    const unsigned a = add("a", 0, 8);
    const unsigned b = add("b", 8, 8);
    ASSERT_EQ((*dk_bdevsw.d_open)(wedge_bdev(a), FREAD, S_IFBLK, curlwp), 0);
    ASSERT_EQ((*dk_cdevsw.d_open)(wedge_bdev(b), FREAD, S_IFCHR, curlwp), 0);
    ASSERT_EQ(parents[0].dk_rawopens, 2u);
    // Detaches this one device by force; dkwedge_delall would take b along with it.
    EXPECT_EQ(config_detach(dkwedges[a]->sc_dev, CFDETACH_FORCE | CFDETACH_QUIET), 0);
    EXPECT_EQ(parents[0].dk_rawopens, 1u);
    ASSERT_NE(parents[0].dk_rawvp, nullptr);
    EXPECT_EQ(units[0].opens[RAW_PART], 1);
    // b still reaches the parent.
    units[0].data[9 * 512] = 0x77;
    char data[512];
    EXPECT_EQ(io(b, 1, data, 512, true).error, 0);
    EXPECT_EQ(data[0], 0x77);
    // No close for a: its open ended with the detach, and b's close is now the last one.
    EXPECT_EQ((*dk_cdevsw.d_close)(wedge_bdev(b), FREAD, S_IFCHR, curlwp), 0);
    EXPECT_EQ(parents[0].dk_rawopens, 0u);
    EXPECT_EQ(units[0].opens[RAW_PART], 0);
}

TEST_F(WedgeTest, AMethodsReadOpensTheParentOnlyWhenNoWedgeHasItOpen) {
    struct vnode* cvp = nullptr;
    ASSERT_EQ(cdevvp(ramblk::cdev(0, RAW_PART), &cvp), 0);
    units[0].data[5 * 512] = 0x42;
    uint8_t sector[512] = {};
    EXPECT_EQ(dkwedge_read(&parents[0], cvp, 5, sector, sizeof sector), 0);
    EXPECT_EQ(sector[0], 0x42);
    // With dk_rawvp null, the read opens the given vnode and closes it again, leaving dk_rawopens
    // and dk_rawvp as they were.
    EXPECT_EQ(units[0].open_calls, 1);  // a temporary open of its own
    EXPECT_EQ(units[0].close_calls, 1);
    EXPECT_EQ(parents[0].dk_rawopens, 0u);
    EXPECT_EQ(parents[0].dk_rawvp, nullptr);

    const unsigned a = add("a", 0, 8);
    ASSERT_EQ((*dk_bdevsw.d_open)(wedge_bdev(a), FREAD, S_IFBLK, curlwp), 0);
    units[0].data[6 * 512] = 0x43;
    EXPECT_EQ(dkwedge_read(&parents[0], cvp, 6, sector, sizeof sector), 0);
    EXPECT_EQ(sector[0], 0x43);
    // One open from the first read and one from the wedge; the second read added none.
    EXPECT_EQ(units[0].open_calls, 2);  // the wedges' open, shared
    EXPECT_EQ(parents[0].dk_rawopens, 1u);
    EXPECT_EQ((*dk_bdevsw.d_close)(wedge_bdev(a), FREAD, S_IFBLK, curlwp), 0);
    // Gives back the reference obtained from cdevvp.
    vrele(cvp);
}

TEST_F(WedgeTest, DiscoveryRunsOnlyWhenAskedForAndClearsOnlyIdleWedges) {
    const unsigned idle = add("idle", 0, 8);
    const unsigned open = add("open", 8, 8);
    ASSERT_EQ((*dk_bdevsw.d_open)(wedge_bdev(open), FREAD, S_IFBLK, curlwp), 0);
    dkwedge_discover(&parents[0]);
    EXPECT_EQ(parents[0].dk_nwedges, 2u);  // discovery is off
    // The switch is global, so it is set back right after the call to keep discovery off for other
    // tests.
    dkwedge_autodiscover = 1;
    dkwedge_discover(&parents[0]);
    dkwedge_autodiscover = 0;
    // No partition-map reader is built in: the idle wedge goes, nothing comes.
    EXPECT_EQ(parents[0].dk_nwedges, 1u);
    EXPECT_EQ(dkwedges[idle], nullptr);
    ASSERT_NE(dkwedges[open], nullptr);
    // An open wedge is passed over and keeps running, so its close below still works.
    EXPECT_EQ(dkwedges[open]->sc_state, DKW_STATE_RUNNING);
    EXPECT_EQ((*dk_bdevsw.d_close)(wedge_bdev(open), FREAD, S_IFBLK, curlwp), 0);
}

TEST_F(WedgeTest, ADiscardMustLieInsideTheWedge) {
    const unsigned a = add("a", 100, 8);
    EXPECT_EQ((*dk_bdevsw.d_discard)(wedge_bdev(a), 0, 512), ENXIO);  // not open: no raw vnode
    ASSERT_EQ((*dk_bdevsw.d_open)(wedge_bdev(a), FREAD | FWRITE, S_IFBLK, curlwp), 0);
    // Positions and lengths are in bytes here: the wedge holds 4096. The three refusals end one
    // byte past it, end at 4608, and begin before it.
    const int64_t whole = 8 * 512;
    EXPECT_EQ((*dk_bdevsw.d_discard)(wedge_bdev(a), 0, whole + 1), EINVAL);
    EXPECT_EQ((*dk_bdevsw.d_discard)(wedge_bdev(a), 512, whole), EINVAL);
    EXPECT_EQ((*dk_bdevsw.d_discard)(wedge_bdev(a), -512, 512), EINVAL);
    EXPECT_EQ((*dk_bdevsw.d_close)(wedge_bdev(a), FREAD | FWRITE, S_IFBLK, curlwp), 0);
}

TEST_F(WedgeTest, TheSizeIsKnownOnlyForSwapWedgesAndSaturates) {
    const unsigned ffs = add("fs", 0, 100);
    const unsigned swap = add("swap", 100, 100, "ramblk0", "swap");
    // The wedge may reach far past its parent, since the end of the parent is not checked when a
    // wedge is added. Its size does not fit an int, so the answer stops at the largest one.
    const unsigned big = add("big", 200, 1ull << 33, "ramblk0", "swap");
    EXPECT_EQ((*dk_bdevsw.d_psize)(wedge_bdev(ffs)), -1);
    EXPECT_EQ((*dk_bdevsw.d_psize)(wedge_bdev(swap)), 100);
    EXPECT_EQ((*dk_bdevsw.d_psize)(wedge_bdev(big)), 2147483647);
    // Only swap wedges dump, and only inside themselves.
    char page[512];
    EXPECT_EQ((*dk_bdevsw.d_dump)(wedge_bdev(ffs), 0, page, 512), ENXIO);
    // 100 bytes is not a whole number of 512-byte blocks.
    EXPECT_EQ((*dk_bdevsw.d_dump)(wedge_bdev(swap), 0, page, 100), EINVAL);
    // Block 100 is one past the last block of the wedge, so even a single block does not fit: 100
    // + 1 > 100.
    EXPECT_EQ((*dk_bdevsw.d_dump)(wedge_bdev(swap), 100, page, 512), EINVAL);
    EXPECT_NE(host::console_take().find("dkdump: blkno (100) + size / DEV_BSIZE (1) > sc->sc_size (100)"),
              std::string::npos);
}

TEST_F(WedgeTest, TheListCopiesWholeRecordsNewestFirstAndAlwaysCountsTheWedges) {
    add("first", 0, 10);
    add("second", 10, 10);
    // The request carries the buffer's address in 32 bits, so on a 64-bit host the memory has to
    // be mapped low for the address to survive the cast.
    void* mem = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto* recs = static_cast<struct dkwedge_record*>(mem);
    // 207 bytes is one short of a record, so nothing is copied, yet both wedges are counted.
    struct dkwedge_listreq req = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mem)), 207, 0, 0};
    EXPECT_EQ(dkwedge_list(&parents[0], &req, curlwp), 0);
    EXPECT_EQ(req.wl_ncopied, 0u);
    EXPECT_EQ(req.wl_nwedges, 2u);

    // 2 * 208 - 1 = 415 bytes hold one whole record; the partial second one is left out.
    req.wl_bufsize = 2 * sizeof(struct dkwedge_record) - 1;
    EXPECT_EQ(dkwedge_list(&parents[0], &req, curlwp), 0);
    EXPECT_EQ(req.wl_ncopied, 1u);
    EXPECT_STREQ(reinterpret_cast<char*>(recs[0].wr_wname), "second");
    EXPECT_STREQ(recs[0].wr_parent, "ramblk0");
    EXPECT_EQ(recs[0].wr_offset, 10);
    EXPECT_EQ(recs[0].wr_size, 10u);
    EXPECT_STREQ(recs[0].wr_ptype, "ffs");
    munmap(mem, 4096);
}

TEST_F(WedgeTest, TheInfoRequestDescribesTheWedge) {
    struct dkwedge_record r = record("a name", 30, 40, "ramblk1", "swap");
    ASSERT_EQ(dkwedge_add(&r), 0);
    // The add wrote the chosen device name into r, which the info request is compared with below.
    const unsigned a = unit_of(r);
    ASSERT_EQ((*dk_bdevsw.d_open)(wedge_bdev(a), FREAD, S_IFBLK, curlwp), 0);
    struct dkwedge_record info;
    EXPECT_EQ((*dk_bdevsw.d_ioctl)(wedge_bdev(a), DIOCGWEDGEINFO, &info, FREAD, curlwp), 0);
    EXPECT_STREQ(info.wr_devname, r.wr_devname);
    EXPECT_STREQ(reinterpret_cast<char*>(info.wr_wname), "a name");
    EXPECT_STREQ(info.wr_parent, "ramblk1");
    EXPECT_EQ(info.wr_offset, 30);
    EXPECT_EQ(info.wr_size, 40u);
    EXPECT_STREQ(info.wr_ptype, "swap");
    int sync = 1;
    // The flags passed hold FREAD alone, and flushing the cache needs a writable open.
    EXPECT_EQ((*dk_bdevsw.d_ioctl)(wedge_bdev(a), DIOCCACHESYNC, &sync, FREAD, curlwp), EBADF);
    // A wedge has no disklabel to hand out.
    EXPECT_EQ((*dk_bdevsw.d_ioctl)(wedge_bdev(a), DIOCGDINFO, &info, FREAD, curlwp), ENOTTY);
    EXPECT_STREQ(dkwedge_get_parent_name(wedge_bdev(a)), "ramblk1");
    // A device that is not a wedge has no parent name, even when it is itself a parent disk.
    EXPECT_EQ(dkwedge_get_parent_name(ramblk::bdev(1, RAW_PART)), nullptr);
    EXPECT_EQ((*dk_bdevsw.d_close)(wedge_bdev(a), FREAD, S_IFBLK, curlwp), 0);
}

TEST_F(WedgeTest, LookupsFindTheFirstMatchAndWarnOfEachFurtherOne) {
    const unsigned a = add("boot", 16, 100);
    const unsigned b = add("other", 200, 100, "ramblk1");
    device_t da = dkwedges[a]->sc_dev;
    EXPECT_EQ(dkwedge_find_by_wname("boot"), da);
    EXPECT_EQ(dkwedge_find_by_wname("none"), nullptr);
    // Names are unique through add; make a double by hand.
    libkern::strlcpy(dkwedges[b]->sc_wname, "boot", sizeof dkwedges[b]->sc_wname);
    (void)host::console_take();
    // The double only causes a warning; the answer is still the wedge in the lower slot.
    EXPECT_EQ(dkwedge_find_by_wname("boot"), da);
    const std::string out = host::console_take();
    EXPECT_NE(out.find("WARNING: double match for wedge name boot (dk" + std::to_string(a) + ", dk" +
                       std::to_string(b) + ")"),
              std::string::npos)
        << out;
    // Undoes the forced double, so the partition lookups below run on the wedges as they were
    // added.
    libkern::strlcpy(dkwedges[b]->sc_wname, "other", sizeof dkwedges[b]->sc_wname);

    // Filling in the name alone is enough, as the lookup matches the parent by name.
    struct device fake_parent{};
    libkern::strlcpy(fake_parent.dv_xname, "ramblk0", sizeof fake_parent.dv_xname);
    EXPECT_EQ(dkwedge_find_partition(&fake_parent, 16, 100), da);
    // Offset and size must both match exactly; a size one sector smaller finds nothing.
    EXPECT_EQ(dkwedge_find_partition(&fake_parent, 16, 99), nullptr);
    EXPECT_EQ(dkwedge_find_partition(&fake_parent, 200, 100), nullptr);  // on the other parent
}

// A raw disk counts as mounted when a mounted wedge lies in it: the
// parent's raw partition and the partitions sharing the wedge's sectors,
// not another disk or another wedge; and a wedge counts as mounted when
// its parent's raw partition carries the file system.
TEST_F(WedgeTest, AMountedWedgeAndTheRawDiskAroundItCountAsMountedForEachOther) {
    const unsigned a = add("a", 100, 100);
    const unsigned b = add("b", 300, 100);
    ASSERT_EQ((*dk_bdevsw.d_open)(wedge_bdev(a), FREAD, S_IFBLK, curlwp), 0);
    ASSERT_EQ((*dk_bdevsw.d_open)(wedge_bdev(b), FREAD, S_IFBLK, curlwp), 0);
    struct partition* parts = units[0].label.d_partitions;
    // Sectors 150 to 249 share 150 to 199 with wedge a, which covers 100 to 199.
    parts[1].p_offset = 150, parts[1].p_size = 100;  // across a's end
    // Sectors 500 to 599 begin after wedge b, which ends at 399.
    parts[4].p_offset = 500, parts[4].p_size = 100;  // past both wedges
    std::vector<struct vnode*> made;
    // Makes a block or character vnode for a device and records it, so that every reference can be
    // released at the end.
    auto vnode_of = [&made](dev_t dev, bool block) {
        struct vnode* vp = nullptr;
        EXPECT_EQ(block ? bdevvp(dev, &vp) : cdevvp(dev, &vp), 0);
        made.push_back(vp);
        return vp;
    };
    struct mount fake{};
    struct vnode* mounted = vnode_of(wedge_bdev(a), true);
    // Nothing is really mounted: the non-null pointer on the wedge's block vnode is the mark that
    // rawdev_mounted finds.
    spec_node_setmountedfs(mounted, &fake);
    struct {
        const char* what;
        dev_t dev;
        int answer;
    } const cases[] = {
        {"the parent's raw partition", ramblk::cdev(0, RAW_PART), EBUSY},
        {"a partition across the wedge", ramblk::cdev(0, 1), EBUSY},
        {"a partition past it", ramblk::cdev(0, 4), 0},
        {"the other disk's raw partition", ramblk::cdev(1, RAW_PART), 0},
        {"the wedge itself", wedge_bdev(a), EBUSY},
        {"another wedge of the parent", wedge_bdev(b), 0},
    };
    // Asked through character vnodes while the mark sits on a block vnode, so the answer has to
    // come from matching the devices.
    for (const auto& c : cases) EXPECT_EQ(rawdev_mounted(vnode_of(c.dev, false), nullptr), c.answer) << c.what;
    // Cleared before the second half, so that only the mark on the raw partition can explain the
    // next EBUSY.
    spec_node_setmountedfs(mounted, nullptr);

    struct vnode* raw = vnode_of(ramblk::bdev(0, RAW_PART), true);
    spec_node_setmountedfs(raw, &fake);
    // Now the other direction: b carries no mark of its own and is busy only through its parent.
    EXPECT_EQ(rawdev_mounted(vnode_of(wedge_bdev(b), false), nullptr), EBUSY);
    spec_node_setmountedfs(raw, nullptr);
    // With the mark gone the same question answers 0.
    EXPECT_EQ(rawdev_mounted(vnode_of(wedge_bdev(b), false), nullptr), 0);

    for (struct vnode* vp : made) vrele(vp);
    EXPECT_EQ((*dk_bdevsw.d_close)(wedge_bdev(a), FREAD, S_IFBLK, curlwp), 0);
    EXPECT_EQ((*dk_bdevsw.d_close)(wedge_bdev(b), FREAD, S_IFBLK, curlwp), 0);
}

}  // namespace
