// Opening a disk by its device, and the size and partition questions, over
// the RAM block driver (vfs/tests/ramblk.h) through the device switches and
// special-device vnodes: the path the root-device chooser and the file
// systems take.

#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>

#include <machine/cpu.h>

#include "kern/kern_proc_internal.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/msgbuf_capture.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/disk.h"
#include "sys/dkwedge.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/mount.h"
#include "sys/sysctl.h"
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "uvm/uvm_km.h"
#include "vfs/miscfs/specfs/specdev.h"
#include "vfs/tests/namecache_test_support.h"
#include "vfs/tests/ramblk.h"
#include "vfs/tests/spec_env_host.h"
#include "vfs/vfs_internal.h"

namespace {

using ramblk::units;

// An attached device of the RAM block driver.
struct ram_device {
    struct cfdriver cd{};
    struct device dv{};
    explicit ram_device(int unit) {
        cd.cd_name = "ramblk";
        // dv points into its own ram_device, so the object must stay where it was built: a copy's
        // dv_cfdriver would still lead to the first object's cd.
        dv.dv_cfdriver = &cd;
        dv.dv_unit = unit;
        snprintf(dv.dv_xname, sizeof dv.dv_xname, "ramblk%d", unit);
    }
};

// Copies out the unread text of the message ring. The index wraps modulo msg_bufs and the read
// position is not moved, so a later call returns the earlier text again with the new text after
// it.
std::string logged(const ktest_log::own_msgbuf& mb) {
    const auto* mbp = reinterpret_cast<const struct msgbuf*>(mb.buf);
    std::string s;
    const int n = msgbuf_readable(mbp);
    for (int i = 0; i < n; i++) s += mbp->msg_bufc[(mbp->msg_bufr + i) % mbp->msg_bufs];
    return s;
}

class DiskOpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        vfs_test::spec_env_up();
    }
};

}  // namespace

TEST_F(DiskOpenTest, OpendiskOpensTheRawPartitionForReading) {
    ram_device d(1);
    struct vnode* vp = opendisk(&d.dv);
    ASSERT_NE(vp, nullptr);
    EXPECT_EQ(vp->v_type, VBLK);
    EXPECT_EQ(vp->v_specnode->sp_rdev, ramblk::bdev(1, RAW_PART));
    EXPECT_EQ(units[1].opens[RAW_PART], 1);
    EXPECT_EQ(units[1].open_calls, 1);

    // The opened vnode answers the size question.
    uint64_t numsec = 0;
    unsigned secsize = 0;
    EXPECT_EQ(getdisksize(vp, &numsec, &secsize), 0);
    EXPECT_EQ(numsec, ramblk::kUnitBytes / 512);
    EXPECT_EQ(secsize, 512u);

    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    // The vnode has to be locked for VOP_CLOSE; vput then gives up both that lock and the
    // reference that came from opendisk.
    EXPECT_EQ(VOP_CLOSE(vp, FREAD, NOCRED), 0);
    vput(vp);
    EXPECT_EQ(units[1].opens[RAW_PART], 0);
}

TEST_F(DiskOpenTest, OpendiskFailsQuietlyForMissingOrBusyDisks) {
    const struct {
        int error;
        bool reported;
    } cases[] = {{ENXIO, false}, {EBUSY, false}, {ENODEV, false}, {EIO, true}, {EROFS, true}};
    ram_device d(0);
    ktest_log::own_msgbuf mb;
    for (const auto& c : cases) {
        units[0].open_error = c.error;
        // Since logged() returns the whole text so far, the length before the call marks where
        // this case's own output begins.
        const size_t before = logged(mb).size();
        EXPECT_EQ(opendisk(&d.dv), nullptr) << c.error;
        const std::string text = logged(mb).substr(before);
        // For EIO, number 5, the expected line is "opendisk: can't open dev ramblk0 (5)"; for
        // ENXIO, EBUSY and ENODEV the added text must be empty.
        const std::string want =
            c.reported ? "opendisk: can't open dev ramblk0 (" + std::to_string(c.error) + ")\n" : "";
        EXPECT_EQ(text, want) << c.error;
        EXPECT_EQ(units[0].opens[RAW_PART], 0) << c.error;
    }
    // units is shared with the other tests, so an error left set here could reach their opens of
    // unit 0.
    units[0].open_error = 0;
}

TEST_F(DiskOpenTest, OpendiskOfADeviceWithoutABlockDriverGivesNothing) {
    struct cfdriver cd{};
    cd.cd_name = "nosuch";
    struct device dv{};
    dv.dv_cfdriver = &cd;
    strlcpy(dv.dv_xname, "nosuch0", sizeof dv.dv_xname);
    // No block driver goes by the name "nosuch", so there is no block device to open and the
    // result is null.
    EXPECT_EQ(opendisk(&dv), nullptr);
}

TEST_F(DiskOpenTest, PartitionInfoOfALabelledPartition) {
    ramblk::set_fs(0, 0, FS_BSDFFS, 2048, 8);
    struct vnode* vp = nullptr;
    ASSERT_EQ(bdevvp(ramblk::bdev(0, 0), &vp), 0);
    struct dkwedge_record dkw;
    // The record starts as 0x55 bytes, so the empty wr_wname checked below must have been written
    // by getdiskinfo.
    memset(&dkw, 0x55, sizeof dkw);
    ASSERT_EQ(getdiskinfo(vp, &dkw), 0);
    EXPECT_STREQ(dkw.wr_devname, "ramblk0a");
    EXPECT_STREQ(dkw.wr_parent, "ramblk0a");
    EXPECT_EQ(dkw.wr_wname[0], 0);
    EXPECT_EQ(dkw.wr_offset, static_cast<int64_t>(ramblk::kLabelSectors));
    // Partition 'a' begins after the label sectors and runs to the end of the unit, so its offset
    // and size add up to kUnitBytes / 512.
    EXPECT_EQ(dkw.wr_size, ramblk::kUnitBytes / 512 - ramblk::kLabelSectors);
    uint64_t numsec = 0;
    unsigned secsize = 0;
    EXPECT_EQ(getdisksize(vp, &numsec, &secsize), 0);
    EXPECT_EQ(numsec, ramblk::kUnitBytes / 512 - ramblk::kLabelSectors);
    // The vnode came from bdevvp and was not opened here, so there is nothing to close and
    // dropping the reference is enough.
    vrele(vp);
}
