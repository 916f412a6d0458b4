// The concatenated disk over partitions of the RAM block driver: where
// blocks land for both layouts, the interleave table, splitting and the
// error rule, the unit's end, the configuration refusals and what they
// leave behind, unconfiguring, labels and kern.ccd.

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include "dev/ccdvar.h"
#include "dev/dkvar.h"
#include "kern/tests/sysctl_test_support.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/bufq.h"
#include "sys/disk.h"
#include "sys/disklabel.h"
#include "sys/dkwedge.h"
#include "sys/dkio.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pool.h"
#include "sys/spl.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "uvm/uvm_extern.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"
#include "vfs/tests/ramblk.h"
#include "vfs/tests/spec_env_host.h"

using ramblk::units;

// A block device that is a wedge of "big0", of big_blocks sectors: more
// than a partition table can describe.
uint64_t big_blocks;
int big_opens;
int big_major = -1;
struct disk big_disk;

int big_open(dev_t, int, int, struct lwp*) {
    big_opens++;
    return 0;
}
int big_close(dev_t, int, int, struct lwp*) {
    big_opens--;
    return 0;
}
void big_strategy(struct buf* bp) {
    memset(bp->b_data, 0, static_cast<size_t>(bp->b_bcount));
    bp->b_resid = 0;
    biodone(bp);
}
int big_ioctl(dev_t, unsigned long cmd, void* data, int, struct lwp*) {
    if (cmd != DIOCGWEDGEINFO) return ENOTTY;
    auto* dkw = static_cast<struct dkwedge_record*>(data);
    memset(dkw, 0, sizeof *dkw);
    strlcpy(dkw->wr_parent, "big0", sizeof dkw->wr_parent);
    dkw->wr_size = big_blocks;
    return 0;
}
const struct bdevsw big_bdevsw = {big_open, big_close, big_strategy, big_ioctl, nullptr, nullptr, nullptr, DEVSW_DISK};
const struct cdevsw big_cdevsw = {big_open, big_close, nullptr, nullptr, big_ioctl, nullptr,
                                  nullptr,  nullptr,   nullptr, nullptr, nullptr,   DEVSW_DISK};

dev_t big_dev() {
    if (big_major < 0) {
        int cmajor = -1;
        if (devsw_attach("bigblk", &big_bdevsw, &big_major, &big_cdevsw, &cmajor) != 0) return NODEV;
        disk_init(&big_disk, "big0", nullptr);
        disk_attach(&big_disk);
    }
    return devsw_dev(static_cast<uint32_t>(big_major), 0);
}

// Components are named "/rbUP": RAM block unit U, partition letter P;
// "/ccdU" is ccd unit U.
// The driver's own lookup goes through the name space, which these tests
// do without (linked in its place: --wrap).
extern "C" int __wrap_dk_lookup(struct pathbuf* pb, struct lwp* l, struct vnode** vpp) {
    char path[32];
    pathbuf_copystring(pb, path, sizeof path);
    dev_t dev;
    if (strcmp(path, "/big") == 0) {
        dev = big_dev();
    } else if (strncmp(path, "/ccd", 4) == 0 && strlen(path) == 5) {
        // A ccd unit's raw partition.
        dev = devsw_dev(CCD_MAJOR, static_cast<uint32_t>((path[4] - '0') * 8 + RAW_PART));
    } else {
        if (strlen(path) != 5 || strncmp(path, "/rb", 3) != 0) return ENOENT;
        const int unit = path[3] - '0';
        const int part = path[4] - 'a';
        if (unit < 0 || unit >= ramblk::kUnits || part < 0 || part >= ramblk::kPartitions) return ENXIO;
        dev = ramblk::bdev(unit, part);
    }
    struct vnode* vp = nullptr;
    int error = bdevvp(dev, &vp);
    if (error != 0) return error;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    error = VOP_OPEN(vp, FREAD | FWRITE, l->l_cred);
    (void)VOP_UNLOCK(vp);
    if (error != 0) {
        vrele(vp);
        return error;
    }
    mutex_enter(vp->v_interlock);
    vp->v_writecount++;
    mutex_exit(vp->v_interlock);
    *vpp = vp;
    return 0;
}

namespace {

// The device kinds an open names (the host's values are the same).
static_assert(S_IFCHR == 0020000 && S_IFBLK == 0060000);

dev_t ccd_dev(int unit, int part = RAW_PART) { return devsw_dev(CCD_MAJOR, static_cast<uint32_t>(unit * 8 + part)); }

// A partition of a RAM unit: part at offset, size sectors.
void set_part(int unit, int part, uint32_t offset, uint32_t size, uint8_t type = FS_BSDFFS) {
    struct partition* pp = &units[unit].label.d_partitions[part];
    pp->p_offset = offset;
    pp->p_size = size;
    pp->p_fs_type = type;
}

uint8_t* sector(int unit, int part, int64_t blk) {
    return units[unit].data + (units[unit].label.d_partitions[part].p_offset + blk) * DEV_BSIZE;
}

int opens_left() {
    int n = 0;
    for (const auto& u : units)
        for (int o : u.opens) n += o;
    return n;
}

// One transfer through the unit's strategy routine.
struct io_result {
    int error;
    int resid;
    int done;  // bytes moved: the count as the unit left it, less the residue
};
io_result unit_io(dev_t dev, bool read, int64_t blkno, void* data, int len) {
    struct buf* bp = getiobuf(nullptr, true);
    bp->b_flags = read ? B_READ : B_WRITE;
    bp->b_cflags = BC_BUSY;
    bp->b_dev = dev;
    bp->b_blkno = blkno;
    bp->b_data = data;
    bp->b_bcount = len;
    ccdstrategy(bp);
    const int error = biowait(bp);
    const io_result r{error, bp->b_resid, bp->b_bcount - bp->b_resid};
    putiobuf(bp);
    return r;
}

// kern.ccd.CHILD's number path.
std::vector<int> ccd_node(const char* child) {
    const int ccd = sysctl_test::child_number(std::vector<int>{1}, "ccd");
    return {1, ccd, sysctl_test::child_number(std::vector<int>{1, ccd}, child)};
}

// Every existing unit, as kern.ccd.units lists them.
std::vector<int> unit_list() {
    std::vector<int> n = ccd_node("units");
    std::vector<int> units(256);
    size_t len = units.size() * sizeof(int);
    if (old_sysctl(n.data(), static_cast<u_int>(n.size()), units.data(), &len, nullptr, 0, nullptr) != 0) return {};
    units.resize(len / sizeof(int));
    return units;
}

class CcdTest : public ::testing::Test {
protected:
    void SetUp() override {
        vfs_test::spec_env_up();
        static bool once;
        if (!once) {
            once = true;
            // Component paths are copied in through path buffers.
            if (pnbuf_cache == nullptr)
                pnbuf_cache =
                    pool_cache_init(PNBUF_SIZE, 0, 0, 0, "pnbufpl", nullptr, SPL_NONE, nullptr, nullptr, nullptr);
            ccdattach(1);
            sysctl_kern_ccd_setup(nullptr);
        }
        // Every configure makes component vnodes, and the vnode threads do
        // not survive the machine reset between tests: a wake-up of the
        // drain thread would find a sleeper that is gone.
        desiredvnodes = 1 << 20;
        (void)host::console_take();
    }
    void TearDown() override {
        for (int u : unit_list()) {
            struct ccd_softc* cs = ccdget(u);
            if ((cs->sc_flags & CCDF_INITED) == 0) continue;
            cs->sc_dkdev.dk_bopenmask = cs->sc_dkdev.dk_copenmask = cs->sc_dkdev.dk_openmask = 0;
            struct ccd_config cc{};
            EXPECT_EQ(ccdioctl(ccd_dev(u), CCDIOCCLR, &cc, FREAD | FWRITE, curlwp), 0);
        }
        EXPECT_EQ(opens_left(), 0);
    }

    // Configures unit with the named components.
    int configure(int unit, std::vector<const char*> paths, int ileave, int flags = 0, uint64_t* size = nullptr,
                  int fflag = FREAD | FWRITE) {
        paths_ = paths;
        struct ccd_config cc{};
        cc.cio_disks = const_cast<char**>(paths_.data());
        cc.cio_ndisks = static_cast<uint32_t>(paths_.size());
        cc.cio_ileave = ileave;
        cc.cio_flags = flags;
        const int error = ccdioctl(ccd_dev(unit), CCDIOCSET, &cc, fflag, curlwp);
        if (error == 0) {
            EXPECT_EQ(cc.cio_unit, unit);
            if (size != nullptr) *size = cc.cio_size;
        }
        return error;
    }

    std::vector<const char*> paths_;
};

// Concatenation of 1000 and 500 blocks: the boundary, and a request over
// it cut into one piece per component.
TEST_F(CcdTest, ConcatenationMapsEachBlockToItsComponentAndSplitsAtTheBoundary) {
    set_part(0, 3, 0, 1000);
    set_part(1, 3, 0, 500);
    uint64_t size = 0;
    ASSERT_EQ(configure(0, {"/rb0d", "/rb1d"}, 0, 0, &size), 0);
    EXPECT_EQ(size, 1500u);
    EXPECT_NE(host::console_take().find("ccd0: Concatenating 2 components\n"), std::string::npos);

    struct where {
        int64_t bn;
        int unit;
        int64_t cbn;
    };
    const where cases[] = {{0, 0, 0}, {999, 0, 999}, {1000, 1, 0}, {1499, 1, 499}};
    for (const where& w : cases) {
        memset(sector(w.unit, 3, w.cbn), static_cast<int>(w.bn & 0x7f) + 1, DEV_BSIZE);
        uint8_t got[DEV_BSIZE];
        EXPECT_EQ(unit_io(ccd_dev(0), true, w.bn, got, DEV_BSIZE).error, 0) << w.bn;
        EXPECT_EQ(got[0], static_cast<uint8_t>((w.bn & 0x7f) + 1)) << w.bn;
        EXPECT_EQ(got[DEV_BSIZE - 1], static_cast<uint8_t>((w.bn & 0x7f) + 1)) << w.bn;
    }

    // Blocks 998 .. 1001 in one request.
    std::vector<uint8_t> data(4 * DEV_BSIZE);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i / DEV_BSIZE + 0xa0);
    const int w0 = units[0].writes, w1 = units[1].writes;
    const io_result r = unit_io(ccd_dev(0), false, 998, data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.resid, 0);
    EXPECT_EQ(units[0].writes - w0, 1);
    EXPECT_EQ(units[1].writes - w1, 1);
    EXPECT_EQ(units[0].last_bcount, 2 * DEV_BSIZE);
    EXPECT_EQ(units[1].last_bcount, 2 * DEV_BSIZE);
    EXPECT_EQ(*sector(0, 3, 998), 0xa0);
    EXPECT_EQ(*sector(0, 3, 999), 0xa1);
    EXPECT_EQ(*sector(1, 3, 0), 0xa2);
    EXPECT_EQ(*sector(1, 3, 1), 0xa3);
    // Each piece counted as pending output on its component, and done.
    for (unsigned i = 0; i < 2; i++) EXPECT_EQ(ccdget(0)->sc_comp[i].cc_vp->v_numoutput, 0) << i;
}

// Interleave 16 over two equal components: stripes alternate.
TEST_F(CcdTest, InterleaveRotatesStripesOverTheComponents) {
    set_part(0, 3, 0, 64);
    set_part(1, 3, 0, 64);
    ASSERT_EQ(configure(0, {"/rb0d", "/rb1d"}, 16), 0);
    struct where {
        int64_t bn;
        int unit;
        int64_t cbn;
    };
    // Block 37: stripe 2, the first component's second stripe.
    const where cases[] = {{37, 0, 21}, {0, 0, 0}, {16, 1, 0}, {53, 1, 21}, {127, 1, 63}};
    for (const where& w : cases) {
        uint8_t blk[DEV_BSIZE];
        memset(blk, static_cast<int>(w.bn) + 1, sizeof blk);
        ASSERT_EQ(unit_io(ccd_dev(0), false, w.bn, blk, DEV_BSIZE).error, 0) << w.bn;
        EXPECT_EQ(*sector(w.unit, 3, w.cbn), static_cast<uint8_t>(w.bn + 1)) << w.bn;
    }
    // A request over a stripe boundary goes to both components.
    std::vector<uint8_t> data(4 * DEV_BSIZE, 0x77);
    const int w0 = units[0].writes, w1 = units[1].writes;
    EXPECT_EQ(unit_io(ccd_dev(0), false, 14, data.data(), static_cast<int>(data.size())).error, 0);
    EXPECT_EQ(units[0].writes - w0, 1);
    EXPECT_EQ(units[1].writes - w1, 1);
    EXPECT_EQ(*sector(0, 3, 15), 0x77);
    EXPECT_EQ(*sector(1, 3, 1), 0x77);
}

// Sizes 100, 200 and 200 with interleave 16 round to 96, 192 and 192: all
// three rotate for six stripes each, then the two longer ones.
TEST_F(CcdTest, UnequalComponentsShrinkTheStripeSet) {
    set_part(0, 3, 0, 100);
    set_part(0, 4, 100, 200);
    set_part(1, 3, 0, 200);
    uint64_t size = 0;
    ASSERT_EQ(configure(0, {"/rb0d", "/rb0e", "/rb1d"}, 16, 0, &size), 0);
    EXPECT_EQ(size, 96u + 192u + 192u);
    const struct ccd_softc* cs = ccdget(0);
    struct row {
        int ndisk;
        std::vector<int> index;
        int64_t startblk, startoff;
    };
    const row want[] = {{3, {0, 1, 2}, 0, 0}, {2, {1, 2}, 18, 6}, {0, {}, 0, 0}};
    for (size_t i = 0; i < 3; i++) {
        const struct ccd_itab_entry* ie = &cs->sc_itab[i];
        EXPECT_EQ(ie->ie_ndisk, want[i].ndisk) << i;
        if (ie->ie_ndisk == 0) continue;
        EXPECT_EQ(std::vector<int>(ie->ie_index, ie->ie_index + ie->ie_ndisk), want[i].index) << i;
        EXPECT_EQ(ie->ie_startblk, want[i].startblk) << i;
        EXPECT_EQ(ie->ie_startoff, want[i].startoff) << i;
    }
    EXPECT_NE(host::console_take().find("ccd0: Interleaving 3 components (16 block interleave)\n"),
              std::string::npos);

    // Every block of the unit, each with its own number, lands on a block
    // of its own: nothing overlaps and nothing reaches past a component.
    std::vector<uint8_t> data(size * DEV_BSIZE, 0);
    for (uint64_t b = 0; b < size; b++) {
        data[b * DEV_BSIZE] = static_cast<uint8_t>(b);
        data[b * DEV_BSIZE + 1] = static_cast<uint8_t>(b >> 8);
        data[b * DEV_BSIZE + 2] = 1;
    }
    ASSERT_EQ(unit_io(ccd_dev(0), false, 0, data.data(), static_cast<int>(data.size())).error, 0);
    std::vector<int> seen(size, 0);
    const struct {
        int unit, part;
        int64_t blocks;
    } comps[] = {{0, 3, 96}, {0, 4, 192}, {1, 3, 192}};
    for (const auto& c : comps)
        for (int64_t b = 0; b < c.blocks; b++) {
            const uint8_t* s = sector(c.unit, c.part, b);
            ASSERT_EQ(s[2], 1) << c.unit << c.part << " " << b;
            seen[s[0] | (s[1] << 8)]++;
        }
    for (uint64_t b = 0; b < size; b++) EXPECT_EQ(seen[b], 1) << b;
    // Stripe 18 is the first of the second region: component 1's stripe 6.
    EXPECT_EQ(sector(0, 4, 6 * 16)[0], (18 * 16) & 0xff);
    EXPECT_EQ(sector(0, 4, 6 * 16)[1], (18 * 16) >> 8);
    // The unused tail of the first component stays untouched.
    EXPECT_EQ(sector(0, 3, 96)[2], 0);
}

// Sizes 32, 64 and 48 with interleave 16: three regions, the last on the
// longest component alone, each starting on its components where the
// one before ended.
TEST_F(CcdTest, ThreeSizesEndInARegionOfOneComponent) {
    set_part(0, 3, 0, 32);
    set_part(0, 4, 32, 64);
    set_part(1, 3, 0, 48);
    uint64_t size = 0;
    ASSERT_EQ(configure(0, {"/rb0d", "/rb0e", "/rb1d"}, 16, 0, &size), 0);
    EXPECT_EQ(size, 144u);
    const struct ccd_softc* cs = ccdget(0);
    struct row {
        int ndisk;
        std::vector<int> index;
        int64_t startblk, startoff;
    };
    const row want[] = {{3, {0, 1, 2}, 0, 0}, {2, {1, 2}, 6, 2}, {1, {1}, 8, 3}, {0, {}, 0, 0}};
    for (size_t i = 0; i < 4; i++) {
        const struct ccd_itab_entry* ie = &cs->sc_itab[i];
        EXPECT_EQ(ie->ie_ndisk, want[i].ndisk) << i;
        if (ie->ie_ndisk == 0) continue;
        EXPECT_EQ(std::vector<int>(ie->ie_index, ie->ie_index + ie->ie_ndisk), want[i].index) << i;
        EXPECT_EQ(ie->ie_startblk, want[i].startblk) << i;
        EXPECT_EQ(ie->ie_startoff, want[i].startoff) << i;
    }
    struct where {
        int64_t bn;
        int unit, part;
        int64_t cbn;
    };
    const where cases[] = {
        {37, 1, 3, 5},       // stripe 2 of the first region: component 2, its stripe 0
        {95, 1, 3, 31},      // the first region's last block
        {100, 0, 4, 36},     // stripe 6 opens the second region on component 1
        {116, 1, 3, 36},     // stripe 7: component 2
        {140, 0, 4, 60},     // stripe 8, the third region: component 1 alone
        {143, 0, 4, 63},     // the unit's last block, component 1's last
    };
    for (const where& w : cases) {
        uint8_t blk[DEV_BSIZE];
        memset(blk, static_cast<int>(w.bn) + 1, sizeof blk);
        ASSERT_EQ(unit_io(ccd_dev(0), false, w.bn, blk, DEV_BSIZE).error, 0) << w.bn;
        EXPECT_EQ(*sector(w.unit, w.part, w.cbn), static_cast<uint8_t>(w.bn + 1)) << w.bn;
    }
}

// A failing piece fails the whole request, once, after its last piece.
TEST_F(CcdTest, AComponentErrorFailsTheRequestOnceAllPiecesAreIn) {
    set_part(0, 3, 0, 1000);
    set_part(1, 3, 0, 500);
    ASSERT_EQ(configure(0, {"/rb0d", "/rb1d"}, 0), 0);
    (void)host::console_take();
    units[0].fail_next = EIO;
    units[1].mode = ramblk::completion::interrupt;
    static int calls;
    calls = 0;
    std::vector<uint8_t> data(4 * DEV_BSIZE);
    struct buf* bp = getiobuf(nullptr, true);
    bp->b_flags = B_READ | B_ASYNC;
    bp->b_cflags = BC_BUSY;
    bp->b_dev = ccd_dev(0);
    bp->b_blkno = 998;
    bp->b_data = data.data();
    bp->b_bcount = static_cast<int>(data.size());
    bp->b_iodone = [](struct buf*) { calls++; };
    ccdstrategy(bp);
    EXPECT_EQ(calls, 0);  // the second piece is still out
    EXPECT_EQ(ramblk::complete_held(1), 1);
    host::softints_run();
    units[1].mode = ramblk::completion::now;
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(bp->b_error, EIO);
    EXPECT_EQ(bp->b_resid, bp->b_bcount);
    EXPECT_EQ(host::console_take(), "ccd0: error 5 on component 0\n");
    EXPECT_FALSE(disk_isbusy(&ccdget(0)->sc_dkdev));
    putiobuf(bp);

    // A piece that comes back short without an error is not a success.
    set_part(1, 3, 0, 499);
    const io_result r = unit_io(ccd_dev(0), true, 1498, data.data(), 2 * DEV_BSIZE);
    EXPECT_EQ(r.error, EIO);
    EXPECT_EQ(r.resid, 2 * DEV_BSIZE);
}

// The raw partition ends at the unit's end.
TEST_F(CcdTest, RequestsStopAtTheUnitsEnd) {
    set_part(0, 3, 0, 100);
    set_part(1, 3, 0, 50);
    ASSERT_EQ(configure(0, {"/rb0d", "/rb1d"}, 0), 0);
    struct edge {
        const char* what;
        int64_t blkno;
        int blocks;
        int error, done_blocks;
    };
    const edge edges[] = {
        {"last block", 149, 1, 0, 1},
        {"over the end", 148, 4, 0, 2},
        {"at the end", 150, 1, 0, 0},
        {"past the end", 151, 1, EINVAL, 0},
        {"far past", 1 << 30, 1, EINVAL, 0},
        {"negative", -1, 1, EINVAL, 0},
    };
    const int r0 = units[0].reads + units[0].writes, r1 = units[1].reads + units[1].writes;
    for (const edge& e : edges) {
        std::vector<uint8_t> data(static_cast<size_t>(e.blocks) * DEV_BSIZE);
        const io_result r = unit_io(ccd_dev(0), true, e.blkno, data.data(), static_cast<int>(data.size()));
        EXPECT_EQ(r.error, e.error) << e.what;
        EXPECT_EQ(r.done, e.done_blocks * DEV_BSIZE) << e.what;
    }
    EXPECT_EQ(units[0].reads + units[0].writes, r0);
    EXPECT_EQ(units[1].reads + units[1].writes - r1, 2);  // the two in range

    // A label partition reaching past the unit is held to the unit too.
    struct disklabel lab;
    ASSERT_EQ(ccdioctl(ccd_dev(0), DIOCGDINFO, &lab, FREAD, curlwp), 0);
    lab.d_partition_count = 5;
    lab.d_partitions[4].p_offset = 140;
    lab.d_partitions[4].p_size = 100;
    lab.d_partitions[4].p_fs_type = FS_BSDFFS;
    lab.d_checksum = 0;
    lab.d_checksum = dkcksum(&lab);
    ASSERT_EQ(ccdioctl(ccd_dev(0), DIOCSDINFO, &lab, FREAD | FWRITE, curlwp), 0);
    std::vector<uint8_t> data(20 * DEV_BSIZE);
    const io_result r = unit_io(ccd_dev(0, 4), true, 5, data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.done, 5 * DEV_BSIZE);
}

// Each refusal leaves the unit unconfigured with every component closed.
TEST_F(CcdTest, RefusedConfigurationsLeaveNothingOpen) {
    set_part(0, 3, 0, 100);
    set_part(0, 4, 100, 10);
    set_part(1, 3, 0, 100);
    struct refusal {
        const char* what;
        std::vector<const char*> paths;
        int ileave, flags, fflag;
        int error;
    };
    const refusal refusals[] = {
        {"user flag 0x1", {"/rb0d"}, 0, 0x1, FREAD | FWRITE, EINVAL},
        {"configured bit from the user", {"/rb0d"}, 0, CCDF_INITED, FREAD | FWRITE, EINVAL},
        {"no components", {}, 0, 0, FREAD | FWRITE, EINVAL},
        {"negative interleave", {"/rb0d"}, -16, 0, FREAD | FWRITE, EINVAL},
        {"no such component", {"/rb0d", "/nope"}, 0, 0, FREAD | FWRITE, ENOENT},
        {"size 0 after rounding", {"/rb0d", "/rb0e"}, 16, 0, FREAD | FWRITE, ENODEV},
        {"the unit itself", {"/rb0d", "/ccd0"}, 0, 0, FREAD | FWRITE, EBUSY},
        {"read-only descriptor", {"/rb0d"}, 0, 0, FREAD, EBADF},
    };
    for (const refusal& r : refusals) {
        EXPECT_EQ(configure(0, r.paths, r.ileave, r.flags, nullptr, r.fflag), r.error) << r.what;
        const struct ccd_softc* cs = ccdget(0);
        EXPECT_EQ(cs->sc_flags & CCDF_INITED, 0) << r.what;
        EXPECT_EQ(cs->sc_ncomp, 0u) << r.what;
        EXPECT_EQ(opens_left(), 0) << r.what;
    }
    // An interleave below a component's sector size, in 512-byte blocks.
    units[1].label.d_sector_size = 2048;
    set_part(1, 3, 0, 25);
    EXPECT_EQ(configure(0, {"/rb0d", "/rb1d"}, 2), EINVAL);
    EXPECT_EQ(opens_left(), 0);
    // Its sectors count four blocks each.
    uint64_t size = 0;
    ASSERT_EQ(configure(0, {"/rb0d", "/rb1d"}, 4, 0, &size), 0);
    EXPECT_EQ(size, 200u);
    units[1].label.d_sector_size = DEV_BSIZE;
    // Configured already.
    EXPECT_EQ(configure(0, {"/rb0d"}, 0), EBUSY);
}

TEST_F(CcdTest, UniformUsesEveryComponentUpToTheSmallest) {
    set_part(0, 3, 0, 100);
    set_part(1, 3, 0, 300);
    uint64_t size = 0;
    ASSERT_EQ(configure(0, {"/rb0d", "/rb1d"}, 0, CCDF_UNIFORM, &size), 0);
    EXPECT_EQ(size, 200u);
    uint8_t blk[DEV_BSIZE];
    memset(blk, 0x42, sizeof blk);
    ASSERT_EQ(unit_io(ccd_dev(0), false, 150, blk, DEV_BSIZE).error, 0);
    EXPECT_EQ(*sector(1, 3, 50), 0x42);
    EXPECT_EQ(unit_io(ccd_dev(0), false, 200, blk, DEV_BSIZE).resid, DEV_BSIZE);
}

// One component is still announced in the plural.
TEST_F(CcdTest, ConfigurationAnnouncesTheLayoutAndTheOldRecordGetsTheSize) {
    set_part(0, 3, 0, 100);
    const char* one[] = {"/rb0d"};
    struct ccd_config_24 old{};
    old.cio_disks = const_cast<char**>(one);
    old.cio_ndisks = 1;
    ASSERT_EQ(ccdioctl(ccd_dev(1), CCDIOCSET_24, &old, FREAD | FWRITE, curlwp), 0);
    EXPECT_EQ(old.cio_unit, 1);
    EXPECT_EQ(old.cio_size, 100u);
    const std::string out = host::console_take();
    EXPECT_NE(out.find("ccd1: Concatenating 1 components\nccd1: /rb0d (100 blocks)\nccd1: total 100 blocks\n"),
              std::string::npos)
        << out;
    struct ccd_config_24 clr{};
    EXPECT_EQ(ccdioctl(ccd_dev(1), CCDIOCCLR_24, &clr, FREAD, curlwp), EBADF);
    EXPECT_EQ(ccdioctl(ccd_dev(1), CCDIOCCLR_24, &clr, FREAD | FWRITE, curlwp), 0);
    EXPECT_NE(host::console_take().find("ccd1: detached\n"), std::string::npos);
    EXPECT_EQ(opens_left(), 0);
}

TEST_F(CcdTest, UnconfigureRefusesWhileAnotherPartitionIsOpen) {
    set_part(0, 3, 0, 100);
    ASSERT_EQ(configure(2, {"/rb0d"}, 0), 0);
    struct ccd_config cc{};
    // The fallback label has only the raw partition: open it twice over.
    ASSERT_EQ(ccdopen(ccd_dev(2), FREAD, S_IFBLK, curlwp), 0);
    EXPECT_EQ(ccdioctl(ccd_dev(2, 0), CCDIOCCLR, &cc, FREAD | FWRITE, curlwp), EBUSY);
    ASSERT_EQ(ccdopen(ccd_dev(2), FREAD, S_IFCHR, curlwp), 0);
    EXPECT_EQ(ccdioctl(ccd_dev(2), CCDIOCCLR, &cc, FREAD | FWRITE, curlwp), EBUSY);
    ASSERT_EQ(ccdclose(ccd_dev(2), FREAD, S_IFBLK, curlwp), 0);
    EXPECT_EQ(ccdioctl(ccd_dev(2), CCDIOCCLR, &cc, FREAD | FWRITE, curlwp), 0);
    EXPECT_EQ(opens_left(), 0);
    // Gone: the next use makes an unconfigured record.
    EXPECT_EQ(ccdioctl(ccd_dev(2), CCDIOCCLR, &cc, FREAD | FWRITE, curlwp), ENXIO);
    uint8_t blk[DEV_BSIZE];
    EXPECT_EQ(unit_io(ccd_dev(2), true, 0, blk, DEV_BSIZE).error, ENXIO);
}

// A label on the unit, not matching it: it is taken with warnings.
// Ignoring labels gives the fallback; a label written through the unit
// lands on the first component.
TEST_F(CcdTest, LabelsAreReadCheckedAndWrittenThroughTheUnit) {
    set_part(0, 3, 0, 1000);
    struct disklabel on_disk;
    memset(&on_disk, 0, sizeof on_disk);
    on_disk.d_magic = on_disk.d_magic2 = DISKMAGIC;
    on_disk.d_sector_size = DEV_BSIZE;
    on_disk.d_sectors_per_unit = 1400;
    on_disk.d_sectors_per_track = on_disk.d_sectors_per_cylinder = 2048;
    on_disk.d_tracks_per_cylinder = 1;
    on_disk.d_partition_count = 3;
    on_disk.d_partitions[0] = {600, 16, 0, FS_BSDFFS, 0, 0};
    on_disk.d_partitions[1] = {200, 900, 0, FS_SWAP, 0, 0};
    on_disk.d_partitions[RAW_PART].p_size = 1000;
    on_disk.d_checksum = dkcksum(&on_disk);
    memcpy(sector(0, 3, LABELSECTOR), &on_disk, sizeof on_disk);

    ASSERT_EQ(configure(0, {"/rb0d"}, 0), 0);
    const std::string out = host::console_take();
    EXPECT_NE(out.find("WARNING: ccd0: total sector size in disklabel (1400) != the size of ccd (1000)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("WARNING: ccd0: end of partition `b' exceeds the size of ccd (1000)\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("partition `a'"), std::string::npos) << out;
    struct disklabel lab;
    ASSERT_EQ(ccdioctl(ccd_dev(0), DIOCGDINFO, &lab, FREAD, curlwp), 0);
    EXPECT_EQ(lab.d_partitions[0].p_size, 600u);
    struct partinfo pi{};
    ASSERT_EQ(ccdioctl(ccd_dev(0, 1), DIOC_PARTINFO, &pi, FREAD, curlwp), 0);
    EXPECT_EQ(pi.part->p_offset, 900u);
    EXPECT_EQ(ccdsize(ccd_dev(0, 1)), 200);  // a swap partition
    EXPECT_EQ(ccdsize(ccd_dev(0, 0)), -1);
    // The partition past the unit is held to the unit's end.
    std::vector<uint8_t> data(200 * DEV_BSIZE);
    io_result r = unit_io(ccd_dev(0, 1), true, 0, data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.done, 100 * DEV_BSIZE);

    // Written through the unit: onto the component's label sector.
    lab.d_partitions[0].p_size = 500;
    lab.d_sectors_per_unit = 1000;
    lab.d_checksum = 0;
    lab.d_checksum = dkcksum(&lab);
    EXPECT_EQ(ccdioctl(ccd_dev(0), DIOCWDINFO, &lab, FREAD, curlwp), EBADF);
    ASSERT_EQ(ccdioctl(ccd_dev(0), DIOCWDINFO, &lab, FREAD | FWRITE, curlwp), 0);
    memcpy(&on_disk, sector(0, 3, LABELSECTOR), sizeof on_disk);
    EXPECT_EQ(on_disk.d_partitions[0].p_size, 500u);
    EXPECT_EQ(dkcksum(&on_disk), 0);

    // The label is read again at a first open once it went invalid.
    ASSERT_EQ(ccdopen(ccd_dev(0), FREAD, S_IFCHR, curlwp), 0);
    ASSERT_EQ(ccdclose(ccd_dev(0), FREAD, S_IFCHR, curlwp), 0);
    EXPECT_EQ(ccdget(0)->sc_flags & CCDF_VLABEL, 0);
    on_disk.d_partitions[0].p_size = 400;
    on_disk.d_checksum = 0;
    on_disk.d_checksum = dkcksum(&on_disk);
    memcpy(sector(0, 3, LABELSECTOR), &on_disk, sizeof on_disk);
    ASSERT_EQ(ccdopen(ccd_dev(0, 0), FREAD, S_IFCHR, curlwp), 0);
    ASSERT_EQ(ccdioctl(ccd_dev(0), DIOCGDINFO, &lab, FREAD, curlwp), 0);
    EXPECT_EQ(lab.d_partitions[0].p_size, 400u);
    // Kept across the last close, it is not read again.
    int on = 1;
    ASSERT_EQ(ccdioctl(ccd_dev(0), DIOCKLABEL, &on, FREAD | FWRITE, curlwp), 0);
    ASSERT_EQ(ccdclose(ccd_dev(0, 0), FREAD, S_IFCHR, curlwp), 0);
    EXPECT_NE(ccdget(0)->sc_flags & CCDF_VLABEL, 0);
}

TEST_F(CcdTest, IgnoringLabelsGivesTheFallbackLabel) {
    set_part(0, 3, 0, 3000);
    struct disklabel on_disk;
    memset(&on_disk, 0, sizeof on_disk);
    on_disk.d_magic = on_disk.d_magic2 = DISKMAGIC;
    on_disk.d_partition_count = 3;
    on_disk.d_partitions[0] = {100, 0, 0, FS_BSDFFS, 0, 0};
    on_disk.d_checksum = dkcksum(&on_disk);
    memcpy(sector(0, 3, LABELSECTOR), &on_disk, sizeof on_disk);
    ASSERT_EQ(configure(0, {"/rb0d"}, 0, CCDF_NOLABEL), 0);
    struct disklabel lab;
    ASSERT_EQ(ccdioctl(ccd_dev(0), DIOCGDINFO, &lab, FREAD, curlwp), 0);
    EXPECT_EQ(strncmp(lab.d_pack_name, "default label", sizeof lab.d_pack_name), 0);
    EXPECT_EQ(lab.d_partitions[RAW_PART].p_fs_type, FS_BSDFFS);
    EXPECT_EQ(lab.d_partitions[RAW_PART].p_size, 3000u);
    EXPECT_EQ(lab.d_partitions[0].p_size, 0u);
    EXPECT_EQ(lab.d_sectors_per_track, 2048u);
    EXPECT_EQ(lab.d_cylinders, 1u);
    EXPECT_EQ(lab.d_drive_type, DTYPE_CCD);
    EXPECT_EQ(dkcksum(&lab), 0);
    EXPECT_EQ(ccdopen(ccd_dev(0, 0), FREAD, S_IFCHR, curlwp), ENXIO);

    struct disklabel def;
    ASSERT_EQ(ccdioctl(ccd_dev(0), DIOCGDEFLABEL, &def, FREAD, curlwp), 0);
    EXPECT_EQ(strncmp(def.d_pack_name, "fictitious", sizeof def.d_pack_name), 0);
    EXPECT_EQ(strncmp(def.d_type_name, "ccd", sizeof def.d_type_name), 0);
    EXPECT_EQ(def.d_partitions[RAW_PART].p_fs_type, FS_UNUSED);
    EXPECT_EQ(def.d_partition_count, 3u);
    EXPECT_EQ(dkcksum(&def), 0);
}

// A cache flush goes to every component; the first refusal is the answer.
TEST_F(CcdTest, CacheFlushReachesEveryComponent) {
    set_part(0, 3, 0, 100);
    set_part(1, 3, 0, 100);
    ASSERT_EQ(configure(0, {"/rb0d", "/rb1d"}, 0), 0);
    int arg = 0;
    EXPECT_EQ(ccdioctl(ccd_dev(0), DIOCCACHESYNC, &arg, FREAD, curlwp), EBADF);
    const int c0 = units[0].ioctl_calls, c1 = units[1].ioctl_calls;
    EXPECT_EQ(ccdioctl(ccd_dev(0), DIOCCACHESYNC, &arg, FREAD | FWRITE, curlwp), ENOTTY);
    EXPECT_EQ(units[0].ioctl_calls - c0, 1);
    EXPECT_EQ(units[1].ioctl_calls - c1, 1);
}

TEST_F(CcdTest, RequestsOfAnUnconfiguredUnitAreRefused) {
    struct disklabel lab;
    EXPECT_EQ(ccdioctl(ccd_dev(3), DIOCGDINFO, &lab, FREAD, curlwp), ENXIO);
    EXPECT_EQ(ccdioctl(ccd_dev(3), 0x2000ff00UL, nullptr, FREAD, curlwp), ENOTTY);
    EXPECT_EQ(ccdsize(ccd_dev(3)), -1);
    EXPECT_EQ(ccdopen(ccd_dev(3), FREAD, S_IFCHR, curlwp), 0);
    EXPECT_EQ(ccdopen(ccd_dev(3, 0), FREAD, S_IFCHR, curlwp), ENXIO);
    EXPECT_EQ(ccdclose(ccd_dev(3), FREAD, S_IFCHR, curlwp), 0);
}

// A request still held back for memory when the unit is unconfigured is
// started by the thread before it leaves, and the unconfigure completes.
TEST_F(CcdTest, UnconfigureLetsTheThreadStartWhatIsQueued) {
    set_part(0, 3, 0, 100);
    set_part(1, 3, 0, 100);
    ASSERT_EQ(configure(0, {"/rb0d", "/rb1d"}, 0), 0);
    const int free_was = uvmexp.free, freemin_was = uvmexp.freemin;
    units[0].mode = ramblk::completion::interrupt;
    std::vector<uint8_t> a(DEV_BSIZE, 0x31), b(DEV_BSIZE, 0x32);
    struct buf* bufs[2];
    for (int i = 0; i < 2; i++) {
        struct buf* bp = bufs[i] = getiobuf(nullptr, true);
        bp->b_flags = B_WRITE;
        bp->b_cflags = BC_BUSY;
        bp->b_dev = ccd_dev(0);
        bp->b_blkno = i == 0 ? 7 : 107;
        bp->b_data = i == 0 ? a.data() : b.data();
        bp->b_bcount = DEV_BSIZE;
        ccdstrategy(bp);
        uvmexp.freemin = 200;
        uvmexp.free = 10;
    }
    ASSERT_NE(bufq_peek(ccdget(0)->sc_bufq), nullptr);
    host::thread_start("helper", [](void*) {
        (void)kpause("later", false, 1, nullptr);
        EXPECT_EQ(ramblk::complete_held(0), 1);
        host::softints_run();
    }, nullptr, 100);
    struct ccd_config cc{};
    EXPECT_EQ(ccdioctl(ccd_dev(0), CCDIOCCLR, &cc, FREAD | FWRITE, curlwp), 0);
    uvmexp.free = free_was;
    uvmexp.freemin = freemin_was;
    units[0].mode = ramblk::completion::now;
    for (struct buf* bp : bufs) {
        EXPECT_EQ(biowait(bp), 0);
        putiobuf(bp);
    }
    EXPECT_EQ(*sector(0, 3, 7), 0x31);
    EXPECT_EQ(*sector(1, 3, 7), 0x32);
    EXPECT_EQ(opens_left(), 0);
}

// An unconfigure waits for the transfer in flight holding the unit's
// configuration lock; an open arriving meanwhile waits for that lock and
// then finds the unit gone, its record still there for it.
TEST_F(CcdTest, AnOpenWaitingOnAnUnconfigureFindsTheUnitGone) {
    set_part(0, 3, 0, 100);
    ASSERT_EQ(configure(0, {"/rb0d"}, 0), 0);
    units[0].mode = ramblk::completion::interrupt;
    std::vector<uint8_t> data(DEV_BSIZE, 0x5c);
    struct buf* bp = getiobuf(nullptr, true);
    bp->b_flags = B_WRITE;
    bp->b_cflags = BC_BUSY;
    bp->b_dev = ccd_dev(0);
    bp->b_blkno = 3;
    bp->b_data = data.data();
    bp->b_bcount = DEV_BSIZE;
    ccdstrategy(bp);
    ASSERT_EQ(units[0].nheld, 1);

    // While the unconfigure below waits, a helper starts the open, then
    // completes the transfer.
    static int opened;
    opened = -1;
    host::thread_start("helper", [](void*) {
        host::thread_start("open", [](void*) { opened = ccdopen(ccd_dev(0), FREAD, S_IFCHR, curlwp); }, nullptr,
                           100);
        (void)kpause("later", false, 1, nullptr);
        EXPECT_EQ(opened, -1);  // waiting for the configuration lock
        EXPECT_EQ(ramblk::complete_held(0), 1);
        host::softints_run();
    }, nullptr, 100);
    struct ccd_config cc{};
    EXPECT_EQ(ccdioctl(ccd_dev(0), CCDIOCCLR, &cc, FREAD | FWRITE, curlwp), 0);
    units[0].mode = ramblk::completion::now;
    EXPECT_EQ(biowait(bp), 0);
    putiobuf(bp);
    for (int i = 0; i < 100 && opened == -1; i++) (void)kpause("open", false, 1, nullptr);
    EXPECT_EQ(opened, ENXIO);
    EXPECT_EQ(*sector(0, 3, 3), 0x5c);
    EXPECT_EQ(opens_left(), 0);
}

// The layout keeps per-component block numbers in 32 bits: a component
// of 2^32 blocks or more is refused, one block less is taken.
TEST_F(CcdTest, ComponentsOfTwoToTheThirtySecondBlocksAreRefused) {
    struct size_case {
        uint64_t blocks;
        int error;
    };
    const size_case cases[] = {{1ull << 32, EINVAL}, {(1ull << 33) + 7, EINVAL}, {(1ull << 32) - 1, 0}};
    for (const size_case& c : cases) {
        big_blocks = c.blocks;
        uint64_t size = 0;
        EXPECT_EQ(configure(0, {"/big"}, 0, 0, &size), c.error) << c.blocks;
        if (c.error == 0) {
            EXPECT_EQ(size, c.blocks);
            struct ccd_config cc{};
            EXPECT_EQ(ccdioctl(ccd_dev(0), CCDIOCCLR, &cc, FREAD | FWRITE, curlwp), 0);
        }
        EXPECT_EQ(big_opens, 0) << c.blocks;
    }
}

// While memory is short and the unit busy, a request waits in the queue;
// the thread starts it once the transfer in flight completes.
TEST_F(CcdTest, RequestsHeldBackForMemoryAreStartedByTheThread) {
    set_part(0, 3, 0, 100);
    set_part(1, 3, 0, 100);
    ASSERT_EQ(configure(0, {"/rb0d", "/rb1d"}, 0), 0);
    const int free_was = uvmexp.free, freemin_was = uvmexp.freemin;
    units[0].mode = ramblk::completion::interrupt;
    std::vector<uint8_t> a(DEV_BSIZE, 0x11), b(DEV_BSIZE, 0x22);
    struct buf* first = getiobuf(nullptr, true);
    first->b_flags = B_WRITE;
    first->b_cflags = BC_BUSY;
    first->b_dev = ccd_dev(0);
    first->b_blkno = 10;
    first->b_data = a.data();
    first->b_bcount = DEV_BSIZE;
    ccdstrategy(first);
    ASSERT_EQ(units[0].nheld, 1);

    uvmexp.freemin = 200;
    uvmexp.free = 10;
    struct buf* second = getiobuf(nullptr, true);
    second->b_flags = B_WRITE;
    second->b_cflags = BC_BUSY;
    second->b_dev = ccd_dev(0);
    second->b_blkno = 150;
    second->b_data = b.data();
    second->b_bcount = DEV_BSIZE;
    const int writes = units[1].writes;
    ccdstrategy(second);
    EXPECT_EQ(units[1].writes, writes);  // held back
    EXPECT_NE(bufq_peek(ccdget(0)->sc_bufq), nullptr);

    uvmexp.free = free_was;
    uvmexp.freemin = freemin_was;
    EXPECT_EQ(ramblk::complete_held(0), 1);
    host::softints_run();
    units[0].mode = ramblk::completion::now;
    EXPECT_EQ(biowait(first), 0);
    EXPECT_EQ(biowait(second), 0);
    EXPECT_EQ(*sector(0, 3, 10), 0x11);
    EXPECT_EQ(*sector(1, 3, 50), 0x22);
    putiobuf(first);
    putiobuf(second);
}

// kern.ccd: the units, a unit's record and its component paths.
class CcdSysctl : public CcdTest {
protected:
    int query(const char* child, const void* newp, size_t newlen, std::vector<uint8_t>* out) {
        std::vector<int> n = ccd_node(child);
        out->assign(4096, 0xee);
        size_t len = out->size();
        const int error = old_sysctl(n.data(), static_cast<u_int>(n.size()), out->data(), &len,
                                     const_cast<void*>(newp), newlen, nullptr);
        out->resize(error == 0 ? len : 0);
        return error;
    }
};

TEST_F(CcdSysctl, ListsUnitsAndAnswersForOneUnit) {
    // Any use of a unit number makes a unit.
    ASSERT_EQ(ccdopen(ccd_dev(7), FREAD, S_IFCHR, curlwp), 0);
    ASSERT_EQ(ccdclose(ccd_dev(7), FREAD, S_IFCHR, curlwp), 0);
    set_part(0, 3, 0, 100);
    set_part(1, 3, 0, 64);
    ASSERT_EQ(configure(5, {"/rb0d", "/rb1d"}, 16, CCDF_UNIFORM), 0);

    std::vector<uint8_t> out;
    ASSERT_EQ(query("units", nullptr, 0, &out), 0);
    std::vector<int> list(out.size() / sizeof(int));
    memcpy(list.data(), out.data(), list.size() * sizeof(int));
    auto at = [&](int u) { return std::find(list.begin(), list.end(), u) - list.begin(); };
    ASSERT_LT(static_cast<size_t>(at(7)), list.size());
    ASSERT_LT(static_cast<size_t>(at(5)), list.size());
    EXPECT_LT(at(5), at(7));  // newest first

    const int five = 5;
    ASSERT_EQ(query("info", &five, sizeof five, &out), 0);
    ASSERT_EQ(out.size(), sizeof(struct ccddiskinfo));
    struct ccddiskinfo info;
    memcpy(&info, out.data(), sizeof info);
    EXPECT_EQ(info.ccd_ileave, 16);
    EXPECT_EQ(info.ccd_ndisks, 2u);
    EXPECT_EQ(info.ccd_size, 128u);
    EXPECT_EQ(info.ccd_flags & (CCDF_UNIFORM | CCDF_INITED), CCDF_UNIFORM | CCDF_INITED);

    ASSERT_EQ(query("components", &five, sizeof five, &out), 0);
    EXPECT_EQ(std::string(out.begin(), out.end()), std::string("/rb0d\0/rb1d\0", 12));

    struct bad {
        const char* node;
        const void* newp;
        size_t newlen;
        int error;
    };
    const int seven = 7, absent = 4000;
    const short two = 5;
    const bad bads[] = {
        {"info", nullptr, 0, EINVAL},
        {"info", &two, sizeof two, EINVAL},
        {"info", &absent, sizeof absent, ENOENT},
        {"components", nullptr, 0, EINVAL},
        {"components", &absent, sizeof absent, ENOENT},
        {"components", &seven, sizeof seven, ENOENT},  // no components
    };
    for (const bad& b : bads) EXPECT_EQ(query(b.node, b.newp, b.newlen, &out), b.error) << b.node << b.newlen;

    // Unconfigured, the unit is gone from the list.
    struct ccd_config cc{};
    ASSERT_EQ(ccdioctl(ccd_dev(5), CCDIOCCLR, &cc, FREAD | FWRITE, curlwp), 0);
    ASSERT_EQ(query("units", nullptr, 0, &out), 0);
    list.assign(out.size() / sizeof(int), 0);
    memcpy(list.data(), out.data(), list.size() * sizeof(int));
    EXPECT_EQ(std::find(list.begin(), list.end(), 5), list.end());
    EXPECT_EQ(query("info", &five, sizeof five, &out), ENOENT);
}

TEST(CcdModule, LoadsAndUnloadsAndKnowsNoOtherCommand) {
    EXPECT_EQ(modinfo_ccd.mi_modcmd, ccd_modcmd);
    EXPECT_STREQ(modinfo_ccd.mi_name, "ccd");
    EXPECT_STREQ(modinfo_ccd.mi_required, "dk_subr");
    EXPECT_EQ(modinfo_ccd.mi_class, MODULE_CLASS_DRIVER);
    EXPECT_EQ(ccd_modcmd(MODULE_CMD_INIT, nullptr), 0);
    EXPECT_EQ(ccd_modcmd(MODULE_CMD_FINI, nullptr), 0);
    EXPECT_EQ(ccd_modcmd(MODULE_CMD_STAT, nullptr), ENOTTY);
}

}  // namespace
