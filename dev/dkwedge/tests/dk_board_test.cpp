// Wedges on the board over the RAM block driver as the parent "ramblk0":
// a wedge's I/O lands at its offset on the parent through the shared raw
// vnode, an open wedge is not deleted, and the list request fills whole
// 208-byte records at a 32-bit address.

#include "dev/dkwedge/dk_internal.h"
#include "lib/libkern/libkern.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/disk.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/dkwedge.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/stat.h"
#include "sys/sysctl.h"
#include "vfs/miscfs/specfs/specdev.h"
#include "vfs/tests/ramblk.h"
#include "vfs/tests/ramdev.h"

// Drives the wedge driver through dkwedge_add, dkwedge_del, dkwedge_list and the block switch,
// with RAM unit 0 behind the parent disk. Each test calls wedges_up first and wedges_down last,
// because both tests share the one static parent record. A wedge has to be opened before I/O,
// since the open is what gives the parent its raw vnode.
extern "C" const struct bdevsw dk_bdevsw;

namespace {

using ramblk::units;

const struct dkdriver parent_driver = {bdev_strategy, minphys};
struct disk parent;

// The tests run before start-up's own steps: the buffer cache comes from
// the buffer-cache tests' RAM device, the wedge driver is registered here
// once.
void wedges_up() {
    static bool up;
    if (!up) {
        up = true;
        sysctl_basenode_init();
        struct vnode* vp = ramdev::open();
        ramdev::close(vp);
        // A non-null rawio_listener is taken as the sign that spec_init has already run.
        if (rawio_listener == nullptr) spec_init();
        prop_test_init();
        config_init();
        // Comes after config_init because the driver registers its wedges as autoconfigured
        // devices.
        dkwedge_init();
    }
    ramblk::attach();
    // A zeroed record keeps open masks, wedge counts and the raw vnode of one test out of the
    // next.
    memset(&parent, 0, sizeof parent);
    disk_init(&parent, "ramblk0", &parent_driver);
    disk_attach(&parent);
}

void wedges_down() {
    // Wedges go before the disk, as each points to its parent and is linked on its list.
    dkwedge_delall(&parent);
    disk_detach(&parent);
    disk_destroy(&parent);
}

// Reads the unit from the single digit after "dk", so it serves units 0 to 9; a failed add stores
// ~0u instead.
int add(const char* name, int64_t offset, uint64_t size, unsigned* unit) {
    struct dkwedge_record r;
    memset(&r, 0, sizeof r);
    strlcpy(reinterpret_cast<char*>(r.wr_wname), name, sizeof r.wr_wname);
    strlcpy(r.wr_parent, "ramblk0", sizeof r.wr_parent);
    r.wr_offset = offset;
    r.wr_size = size;
    strlcpy(r.wr_ptype, "ffs", sizeof r.wr_ptype);
    const int error = dkwedge_add(&r);
    *unit = error == 0 ? static_cast<unsigned>(r.wr_devname[2] - '0') : ~0u;
    return error;
}

// The unit takes the low 8 bits, below the major number.
dev_t wedge_dev(unsigned unit) { return (static_cast<dev_t>(DKWEDGE_MAJOR) << 8) | unit; }

int io(unsigned unit, int64_t blkno, void* data, int bcount, bool read, int* resid) {
    struct buf* bp = getiobuf(nullptr, true);
    bp->b_dev = wedge_dev(unit);
    bp->b_blkno = blkno;
    bp->b_bcount = bcount;
    bp->b_data = data;
    bp->b_flags = read ? B_READ : 0;
    bp->b_cflags = BC_BUSY;
    (*dk_bdevsw.d_strategy)(bp);
    // Waits for completion; b_resid must be read before putiobuf gives the buffer back.
    const int error = biowait(bp);
    *resid = bp->b_resid;
    putiobuf(bp);
    return error;
}

}  // namespace

KTEST_AT(dkwedge, io_lands_at_the_offset_and_stops_at_the_wedges_end, KTEST_POINT_ROOT) {
    wedges_up();
    unsigned u;
    // The wedge covers parent sectors 100 to 103.
    KT_ASSERT_EQ(add("data", 100, 4, &u), 0);
    KT_ASSERT_EQ((*dk_bdevsw.d_open)(wedge_dev(u), FREAD | FWRITE, S_IFBLK, curlwp), 0);
    uint8_t out[1024];
    memset(out, 0xa5, sizeof out);
    int resid = -1;
    // Block 2 with 1024 bytes fills the wedge's last two sectors, 102 and 103 on the parent, so
    // byte 104 * 512 must stay 0.
    KT_EXPECT_EQ(io(u, 2, out, sizeof out, false, &resid), 0);
    KT_EXPECT_EQ(resid, 0);
    KT_EXPECT_EQ(units[0].data[102 * 512], 0xa5);
    KT_EXPECT_EQ(units[0].data[104 * 512 - 1], 0xa5);
    KT_EXPECT_EQ(units[0].data[104 * 512], 0);
    uint8_t in[512];
    KT_EXPECT_EQ(io(u, 4, in, sizeof in, true, &resid), 0);  // at the end: nothing moved
    KT_EXPECT_EQ(resid, 512);
    KT_EXPECT_EQ(io(u, 5, in, sizeof in, true, &resid), EINVAL);
    KT_EXPECT_EQ((*dk_bdevsw.d_close)(wedge_dev(u), FREAD | FWRITE, S_IFBLK, curlwp), 0);
    // The last close drops the shared raw vnode.
    KT_EXPECT_EQ(parent.dk_rawvp, nullptr);
    wedges_down();
}

KTEST_AT(dkwedge, an_open_wedge_stays_and_the_list_fills_whole_records, KTEST_POINT_ROOT) {
    wedges_up();
    unsigned a, b;
    KT_ASSERT_EQ(add("first", 0, 10, &a), 0);
    KT_ASSERT_EQ(add("second", 10, 10, &b), 0);
    // The range 5 to 104 also overlaps "first". The refusal turns b into ~0u, so b names no wedge
    // from here on.
    KT_EXPECT_EQ(add("third", 5, 100, &b), EINVAL);  // encloses "second"
    KT_ASSERT_EQ((*dk_bdevsw.d_open)(wedge_dev(a), FREAD, S_IFBLK, curlwp), 0);
    struct dkwedge_record del;
    memset(&del, 0, sizeof del);
    kern::snprintf(del.wr_devname, sizeof del.wr_devname, "dk%u", a);
    strlcpy(del.wr_parent, "ramblk0", sizeof del.wr_parent);
    KT_EXPECT_EQ(dkwedge_del(&del), EBUSY);

    static struct dkwedge_record recs[2];
    memset(recs, 0, sizeof recs);
    // One byte short of two records: 415 / 208 gives one whole record, while wl_nwedges still
    // counts both.
    struct dkwedge_listreq req = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(recs)), sizeof recs - 1, 0, 0};
    KT_EXPECT_EQ(dkwedge_list(&parent, &req, curlwp), 0);
    KT_EXPECT_EQ(req.wl_nwedges, 2u);
    KT_EXPECT_EQ(req.wl_ncopied, 1u);
    // The single record that fits is the newest wedge.
    KT_EXPECT_EQ(strcmp(reinterpret_cast<char*>(recs[0].wr_wname), "second"), 0);
    KT_EXPECT_EQ(recs[0].wr_offset, 10);
    KT_EXPECT_EQ((*dk_bdevsw.d_close)(wedge_dev(a), FREAD, S_IFBLK, curlwp), 0);
    // The earlier EBUSY left the wedge whole, so the same request succeeds once it is closed.
    KT_EXPECT_EQ(dkwedge_del(&del), 0);
    KT_EXPECT_EQ(parent.dk_nwedges, 1u);
    wedges_down();
}
