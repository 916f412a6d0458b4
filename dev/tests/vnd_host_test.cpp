// The vnode disk over files of a fast file system on the RAM disk
// (ufs/tests/ffs_host_env.h), served on the strategy path through the
// file system's block map, and over files of the tmpfs root, served on
// the read/write path: the geometry a file gives, the data both paths
// move, holes, labels written and read back through the unit, the
// refusals of the requests and the life of a unit.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "dev/vndvar.h"
#include "dev/tests/tmpfs_root_files.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/dkwedge.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/kthread.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/vattr.h"
#include "sys/vfs_hooks.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "ufs/ffs/fs.h"
#include "ufs/tests/ffs_host_env.h"

// Calls the driver's entry points directly and checks what they did by a second route: the softc's
// fields, the console text, or the backing file read through its own vnode. The usual path is to
// make a file, open the raw partition so that the unit exists, bind the file with VNDIOCSET, move
// data or labels, and unbind it again. Driver state outlives a single test, so the fixture's
// TearDown has to unbind and close units 0 and 1. Requests normally wait for completion, so a
// check may follow at once; the tests with kernel threads or asynchronous buffers depend on when
// the unit's thread gets to run.
extern "C" const struct bdevsw dk_bdevsw;

namespace {

constexpr uint32_t kMajor = 19;
static_assert(S_IFCHR == 0020000 && S_IFBLK == 0060000);
constexpr const char* kFile = "/vnd.img";  // on the tmpfs root

dev_t unit_dev(uint32_t unit, uint32_t part = RAW_PART) { return disk_makedev(kMajor, unit, part); }

// Null means that the unit does not exist, which the tests use as proof that a close destroyed it.
// A pointer kept from here goes stale once an unconfigured unit is closed for the last time.
struct vnd_softc* unit_sc(int unit) { return static_cast<struct vnd_softc*>(device_lookup_private(&vnd_cd, unit)); }

// A file created (or truncated) with these bytes, then grown to size
// (a hole up to it) when size is larger.
int make_file(const char* path, const std::vector<uint8_t>& data, uint64_t size = 0, int mode = 0644) {
    struct pathbuf* pb = pathbuf_create(path);
    struct namei_request nd{};
    nd.pathbuf = pb;
    nd.comp.cred = curlwp->l_cred;
    // O_TRUNC matters because the tests remake the same path: a 1000-byte file made after a 1 MB
    // one must not keep the old tail. The vnode comes back locked, which is why the write below
    // passes IO_NODELOCKED.
    int error = vn_open(&nd, FREAD | FWRITE | O_CREAT | O_TRUNC, mode);
    // Done before the error is looked at, so the path buffer is freed on failure too.
    pathbuf_destroy(pb);
    if (error != 0) return error;
    struct vnode* vp = nd.result_vp;
    if (!data.empty())
        error = vn_rdwr(UIO_WRITE, vp, const_cast<uint8_t*>(data.data()), static_cast<int>(data.size()), 0,
                        UIO_SYSSPACE, IO_NODELOCKED, curlwp->l_cred, nullptr, curlwp);
    // With 4096 data bytes and a size of 4195840, the write covers the first 4096 bytes and the
    // attribute change moves the end of file, leaving the rest a hole. A size at or below the data
    // length changes nothing.
    if (error == 0 && size > data.size()) {
        struct vattr va;
        // Marks every attribute as not to be set, so that only the size assigned next is changed.
        vattr_null(&va);
        va.va_size = size;
        error = VOP_SETATTR(vp, &va, curlwp->l_cred);
    }
    (void)VOP_UNLOCK(vp);
    // The close runs whether or not the write or the resize failed; its own error is reported only
    // when nothing failed before it.
    const int cerror = vn_close(vp, FREAD | FWRITE, curlwp->l_cred);
    return error != 0 ? error : cerror;
}

// The lookup returns a referenced but unlocked vnode, so the lock is taken here, and vput drops
// lock and reference together even when VOP_GETATTR fails.
int attr_of(const char* path, struct vattr* va) {
    struct vnode* vp = nullptr;
    int error = namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &vp);
    if (error != 0) return error;
    (void)vn_lock(vp, LK_SHARED | LK_RETRY);
    error = VOP_GETATTR(vp, va, curlwp->l_cred);
    vput(vp);
    return error;
}

// A linear congruential sequence: the same length and seed give the same bytes, so a test can
// compute the expected contents again instead of keeping a copy. Writes that use different seeds
// can be told apart when they are compared.
std::vector<uint8_t> pattern(size_t n, unsigned seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23 because the low bits of such a generator repeat after very few
        // steps; the lowest one just alternates.
        v[i] = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

// One transfer through the unit's strategy routine, as the kernel's own
// block I/O (swap, the label code) sends it; the buffer's error and the
// bytes it moved in *done.
int unit_io(dev_t dev, bool read, int64_t blkno, void* data, int len, int* done = nullptr) {
    // The helper waits for the buffer, so data and error are final on return. A transfer cut at
    // the end of the unit shows as error 0 with *done smaller than len, so tests of the limits
    // have to look at both.
    return tmpfs_root::strategy_io(vndstrategy, dev, read, blkno, data, len, done);
}

// Each test gets a new fixture object and a new env, but the driver is attached once for the whole
// process. A unit left behind by one test would therefore still be there in the next.
class VndTest : public ::testing::Test {
protected:
    void SetUp() override {
        e_ = std::make_unique<ffs_test::env>();
        // Static, because gtest builds a new fixture for every test while these set-up calls are
        // meant to run once in the process.
        static bool once;
        if (!once) {
            once = true;
            vfs_hooks_init();
            prop_test_init();
            config_init();
            vndattach(1);
        }
    }

    void TearDown() override {
        for (int u = 0; u < 2; u++) {
            struct vnd_softc* sc = unit_sc(u);
            if (sc == nullptr) continue;
            // A test that stops at a failed ASSERT, or ends with partitions still open, leaves
            // bits in these masks. Clearing them keeps such opens from holding the unit once it is
            // closed below.
            sc->sc_dkdev.dk_copenmask = sc->sc_dkdev.dk_bopenmask = sc->sc_dkdev.dk_openmask = 0;
            // Unconfiguring has to come before the close: a configured unit survives its last
            // close, and only an unconfigured one is removed by it.
            if (sc->sc_flags & VNF_INITED) (void)clear(VNDIOF_FORCE, static_cast<uint32_t>(u));
            (void)vndclose(unit_dev(static_cast<uint32_t>(u)), FREAD | FWRITE, S_IFCHR, curlwp);
        }
        (void)do_sys_unlink(kFile, UIO_SYSSPACE);
        // Last, after the units have let go of their files, since a file may lie on the file
        // system this env mounted.
        e_.reset();
    }

    // Passes the mount error through unchanged. The callers take ENOENT to mean that the image was
    // not built and skip the test; any other error fails it.
    int mount_ffs() {
        const int error = e_->mount_image("ufs2");
        if (error != 0) return error;
        // The statistics give the unit the file system's I/O size.
        return VFS_STATVFS(e_->mp, &e_->mp->mnt_stat);
    }

    // The first open creates the unit, so this has to precede configure(). Called again after
    // configure(), it is the open that reads the label from the file.
    int open_raw(uint32_t unit = 0) { return vndopen(unit_dev(unit), FREAD | FWRITE, S_IFCHR, curlwp); }

    // The geometry counts only when flags holds VNDIOF_HASGEOM; passing geom alone just fills the
    // field. *out is filled on failure as well, and on success it carries the sizes the driver
    // reported. fflag stands for the mode the descriptor was opened with, so FREAD alone tests the
    // refusal.
    int configure(const char* path, int flags = 0, const struct vnd_geom* geom = nullptr, uint32_t unit = 0,
                  int fflag = FREAD | FWRITE, struct vnd_config* out = nullptr) {
        struct vnd_config vc{};
        vc.vc_file = path;
        vc.vc_flags = flags;
        if (geom != nullptr) vc.vc_geom = *geom;
        const int error = vndioctl(unit_dev(unit), VNDIOCSET, &vc, fflag, curlwp);
        if (out != nullptr) *out = vc;
        return error;
    }

    // Goes through the raw partition, which the caller must have open. Without VNDIOF_FORCE the
    // unit answers EBUSY when anything beyond that one open is in use.
    int clear(int flags = 0, uint32_t unit = 0, uint32_t part = RAW_PART) {
        struct vnd_config vc{};
        vc.vc_flags = flags;
        return vndioctl(unit_dev(unit, part), VNDIOCCLR, &vc, FREAD | FWRITE, curlwp);
    }

    std::unique_ptr<ffs_test::env> e_;
};

// Without a requested geometry, a file below 1 MB gets one sector per cylinder, and a larger one
// gets 32 * 64 = 2048 sectors per cylinder with the count rounded down. For 4 MB + 1536 bytes that
// is 8195 sectors and 4 cylinders; the last 3 sectors lie outside the geometry but still belong to
// the unit.
TEST_F(VndTest, GeometryFollowsTheFileOrTheRequest) {
    struct Case {
        const char* what;
        uint64_t size;
        bool hasgeom;
        struct vnd_geom geom;
        int error;
        struct vnd_geom want;
    };
    // The refused rows each isolate one cause. Six sectors of 1024 bytes would fit the 6144-byte
    // file exactly, so only the sector size is at fault. In the last row 65536 * 65536 is 2^32,
    // which becomes 0 in 32 bits and would seem to fit, so the product has to be checked in a
    // wider type. The row with 100 extra bytes shows that 3 * 2 * 2 = 12 whole sectors are enough.
    const Case cases[] = {
        {"1536 bytes: three one-sector cylinders", 1536, false, {}, 0, {512, 1, 1, 3}},
        {"4 MB and a bit: 32 sectors, 64 tracks", (4u << 20) + 1536, false, {}, 0, {512, 32, 64, 4}},
        {"1 MB: one full cylinder", 1u << 20, false, {}, 0, {512, 32, 64, 1}},
        {"a partial last sector is not counted", 1000, false, {}, 0, {512, 1, 1, 1}},
        {"just below 1 MB stays one sector per track", (1u << 20) - 512, false, {}, 0, {512, 1, 1, 2047}},
        {"the request's geometry", 12 * 512 + 100, true, {512, 3, 2, 2}, 0, {512, 3, 2, 2}},
        {"a geometry larger than the file", 12 * 512, true, {512, 3, 2, 3}, EINVAL, {}},
        {"zero tracks", 12 * 512, true, {512, 3, 0, 2}, EINVAL, {}},
        {"zero cylinders", 12 * 512, true, {512, 3, 2, 0}, EINVAL, {}},
        {"zero sectors", 12 * 512, true, {0x200, 0, 2, 2}, EINVAL, {}},
        {"sectors of 256 bytes", 12 * 512, true, {256, 3, 2, 2}, EINVAL, {}},
        {"sectors that are no power of two", 12 * 512, true, {768, 1, 1, 1}, EINVAL, {}},
        {"sectors of 1024 bytes (the unit counts 512)", 12 * 512, true, {1024, 3, 2, 1}, EINVAL, {}},
        {"a product that wraps in 32 bits", 12 * 512, true, {512, 65536, 65536, 1}, EINVAL, {}},
    };
    // One open serves the whole table: the unit stays while its file is bound and released for
    // each row.
    ASSERT_EQ(open_raw(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // At most 4096 bytes are really written; the geometry depends on the file's size alone, so
        // the remainder can be a hole.
        ASSERT_EQ(make_file(kFile, pattern(c.size < 4096 ? c.size : 4096, 1), c.size), 0);
        struct vnd_config vc{};
        ASSERT_EQ(configure(kFile, c.hasgeom ? VNDIOF_HASGEOM : 0, &c.geom, 0, FREAD | FWRITE, &vc), c.error);
        struct vnd_softc* sc = unit_sc(0);
        if (c.error != 0) {
            // A refused request must leave nothing bound, or the next row would be turned away
            // with EBUSY.
            EXPECT_EQ(sc->sc_flags & VNF_INITED, 0);
            EXPECT_EQ(sc->sc_vp, nullptr);
            continue;
        }
        // Counts whole 512-byte sectors of the file, not the product of the geometry: 8195 here
        // for the second row, while the disk geometry checked below gives 8192.
        EXPECT_EQ(sc->sc_size, c.size / 512);
        EXPECT_EQ(vc.vc_osize, static_cast<uint32_t>(c.size / 512 * 512));
        EXPECT_EQ(vc.vc_size, c.size / 512 * 512);
        EXPECT_EQ(sc->sc_geom.vg_secsize, c.want.vg_secsize);
        EXPECT_EQ(sc->sc_geom.vg_nsectors, c.want.vg_nsectors);
        EXPECT_EQ(sc->sc_geom.vg_ntracks, c.want.vg_ntracks);
        EXPECT_EQ(sc->sc_geom.vg_ncylinders, c.want.vg_ncylinders);
        const struct disk_geom* dg = &sc->sc_dkdev.dk_geom;
        EXPECT_EQ(dg->sectors_per_unit,
                  static_cast<uint64_t>(c.want.vg_nsectors) * c.want.vg_ntracks * c.want.vg_ncylinders);
        EXPECT_EQ(dg->cylinders_per_unit, c.want.vg_ncylinders);
        // The default label presents the whole file.
        struct disklabel lp;
        ASSERT_EQ(vndioctl(unit_dev(0), DIOCGDEFLABEL, &lp, FREAD, curlwp), 0);
        // The label follows the file's size rather than the cylinders, so the sectors after the
        // last full cylinder can still be reached through the raw partition.
        EXPECT_EQ(lp.d_sectors_per_unit, c.size / 512);
        EXPECT_EQ(lp.d_partitions[RAW_PART].p_size, c.size / 512);
        EXPECT_EQ(lp.d_sectors_per_cylinder, c.want.vg_nsectors * c.want.vg_ntracks);
        EXPECT_EQ(lp.d_partition_count, 3);
        EXPECT_STREQ(lp.d_type_name, "vnd");
        // The checksum is an exclusive-or over the label including its own field, so a correct
        // label sums to zero.
        EXPECT_EQ(dkcksum(&lp), 0);
        ASSERT_EQ(clear(), 0);
    }
}

// Requests and records the unit refuses, each with its error.
TEST_F(VndTest, RefusedConfigurationsAndTransfers) {
    ASSERT_EQ(make_file(kFile, pattern(64 * 512, 2)), 0);
    // Gives the device node made next a real disk behind it, so that its refusal is about the
    // vnode's type and not about a missing device.
    ramdisk::load_size(1, 1u << 20);
    ASSERT_EQ(tmpfs_root::make_chr("rdisk", ramdisk::cdev(1, RAW_PART)), 0);
    ASSERT_EQ(open_raw(), 0);
    struct vnd_config vc{};
    EXPECT_EQ(vndioctl(unit_dev(0), VNDIOCCLR, &vc, FREAD | FWRITE, curlwp), ENXIO) << "not configured";
    struct disklabel lp;
    EXPECT_EQ(vndioctl(unit_dev(0), DIOCGDINFO, &lp, FREAD, curlwp), ENXIO);
    EXPECT_EQ(configure(kFile, 0, nullptr, 0, FREAD), EBADF) << "descriptor not open for writing";
    // Asked for read-only because a directory cannot be opened for writing, which would fail
    // before its type mattered.
    EXPECT_EQ(configure("/", VNDIOF_READONLY), EOPNOTSUPP) << "a directory";
    EXPECT_EQ(configure("/rdisk"), EOPNOTSUPP) << "a device";
    EXPECT_EQ(configure(kFile, VNDIOF_COMPRESSED), EOPNOTSUPP);
    EXPECT_EQ(configure("/nonexistent"), ENOENT);
    // None of the failed attempts above may leave a flag behind, since the next configuration
    // starts from this state.
    EXPECT_EQ(unit_sc(0)->sc_flags & (VNF_INITED | VNF_USE_VN_RDWR | VNF_READONLY), 0);

    ASSERT_EQ(configure(kFile, VNDIOF_READONLY), 0);
    EXPECT_EQ(configure(kFile), EBUSY) << "configured already";
    std::vector<uint8_t> buf(4096, 0x11);
    // Starts at a value no transfer can give, so a count that was never stored would show.
    int done = -1;
    struct Case {
        const char* what;
        bool read;
        int64_t blkno;
        int len;
        int error;
        int done;
    };
    // The unit has 64 sectors. A read of 4 sectors at 62 finds 2 and moves 1024 bytes; one at 64
    // stands exactly at the end and moves nothing without an error; one starting at 70 is an
    // error. The read inside has to stay the last row, because the comparison after the loop
    // expects its data in buf.
    const Case cases[] = {
        {"256 bytes on 512-byte sectors", true, 0, 256, EINVAL, 0},
        {"a write to a read-only unit", false, 0, 512, EACCES, 0},
        {"nothing", true, 0, 0, 0, 0},
        {"a read at the end", true, 64, 512, 0, 0},
        {"a read across the end is cut", true, 62, 2048, 0, 1024},
        {"a read past the end", true, 70, 512, EINVAL, 0},
        {"a negative block", true, -1, 512, EINVAL, 0},
        {"a read inside", true, 8, 4096, 0, 4096},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unit_io(unit_dev(0), c.read, c.blkno, buf.data(), c.len, &done), c.error) << c.what;
        EXPECT_EQ(done, c.done) << c.what;
    }
    const std::vector<uint8_t> file = tmpfs_root::read_file(kFile);
    EXPECT_EQ(memcmp(buf.data(), &file[8 * 512], 4096), 0) << "the last read found the file";
    EXPECT_EQ(tmpfs_root::read_file(kFile), pattern(64 * 512, 2)) << "the read-only unit wrote nothing";

    ASSERT_EQ(clear(), 0);
    EXPECT_EQ(unit_io(unit_dev(0), true, 0, buf.data(), 512, &done), ENXIO) << "unconfigured";
    // The null uio is never reached: an unconfigured unit is turned down first.
    EXPECT_EQ(vndread(unit_dev(0), nullptr, 0), ENXIO);
    EXPECT_EQ(vndioctl(unit_dev(0), 0x20006699UL, nullptr, FREAD | FWRITE, curlwp), ENOTTY);
    EXPECT_EQ(vnddump(unit_dev(0), 0, nullptr, 0), ENXIO);
}

// The read/write path on tmpfs: what goes in through the unit is the
// file's contents at the same offset, and back.
TEST_F(VndTest, ReadWritePathMovesTheFilesBytes) {
    const size_t size = 256 * 1024;
    std::vector<uint8_t> want = pattern(size, 3);
    ASSERT_EQ(make_file(kFile, want), 0);
    ASSERT_EQ(open_raw(), 0);
    ASSERT_EQ(configure(kFile), 0);
    struct vnd_softc* sc = unit_sc(0);
    EXPECT_NE(sc->sc_flags & VNF_USE_VN_RDWR, 0) << "tmpfs has no block map";
    EXPECT_EQ(sc->sc_maxactive, 8);

    std::vector<uint8_t> got(size);
    for (size_t off = 0; off < size; off += 65536)
        ASSERT_EQ(unit_io(unit_dev(0), true, static_cast<int64_t>(off / 512), &got[off], 65536), 0);
    EXPECT_TRUE(got == want);
    // The cases are a single sector away from the start, a run from sector 7 to 15 that crosses 4
    // KB boundaries, a full 64 KB piece, and sector 511, the last of the 512 in the file.
    const struct { int64_t blkno; int len; } writes[] = {{1, 512}, {7, 9 * 512}, {200, 65536}, {511, 512}};
    unsigned seed = 10;
    for (const auto& w : writes) {
        std::vector<uint8_t> d = pattern(static_cast<size_t>(w.len), seed++);
        ASSERT_EQ(unit_io(unit_dev(0), false, w.blkno, d.data(), w.len), 0) << w.blkno;
        // Repeats each write on the model, so that want stays what the whole file should hold,
        // including the bytes between the writes.
        memcpy(&want[static_cast<size_t>(w.blkno) * 512], d.data(), d.size());
    }
    EXPECT_TRUE(tmpfs_root::read_file(kFile) == want) << "the file holds what went through the unit";
    ASSERT_EQ(vndioctl(unit_dev(0), DIOCCACHESYNC, &seed, FREAD | FWRITE, curlwp), 0);
    // Both counters have to return to zero once every request has been waited for; a count left
    // over would make the unit look busy.
    EXPECT_EQ(sc->sc_pending, 0);
    EXPECT_EQ(sc->sc_active, 0);
}

// The strategy path: pieces go straight to the RAM disk at the blocks the
// file system maps, bypassing its caches; after the unit lets go the file
// read back through a fresh mount holds the written bytes.
TEST_F(VndTest, StrategyPathReachesTheFilesBlocksOnTheDevice) {
    const int error = mount_ffs();
    if (error == ENOENT) GTEST_SKIP() << "test image not built";
    ASSERT_EQ(error, 0);
    const int bsize = e_->fs()->fs_bsize;
    // FFS inodes have 12 direct block pointers, so blocks 12 to 31 are found through the indirect
    // block.
    const size_t size = static_cast<size_t>(32 * bsize);  // past the direct blocks
    std::vector<uint8_t> want = pattern(size, 4);
    ASSERT_EQ(e_->create("img", std::string(want.begin(), want.end())), 0);
    // The unit reads the device directly, so contents still held in the file system's caches have
    // to be on the disk before it is configured.
    ASSERT_EQ(e_->sync(), 0);
    ASSERT_EQ(open_raw(), 0);
    ASSERT_EQ(configure("/mnt/img"), 0);
    struct vnd_softc* sc = unit_sc(0);
    EXPECT_EQ(sc->sc_flags & VNF_USE_VN_RDWR, 0) << "the file system has a block map";

    std::vector<uint8_t> got(size);
    for (size_t off = 0; off < size; off += 65536) {
        const int n = static_cast<int>(size - off < 65536 ? size - off : 65536);
        ASSERT_EQ(unit_io(unit_dev(0), true, static_cast<int64_t>(off / 512), &got[off], n), 0) << off;
    }
    EXPECT_TRUE(got == want);

    // Writes across block boundaries, inside one block and into the blocks
    // behind the indirect block.
    const struct { int64_t byte; int len; } writes[] = {
        {bsize - 1024, 4096}, {512, 512}, {3 * bsize, 2 * bsize + 1536}, {13 * static_cast<int64_t>(bsize), 65536}};
    unsigned seed = 20;
    // Taken before the writes: a higher count afterwards, with no sync in between, shows that the
    // data did not stop in a cache.
    const int device_writes = e_->dev().writes;
    for (const auto& w : writes) {
        std::vector<uint8_t> d = pattern(static_cast<size_t>(w.len), seed++);
        ASSERT_EQ(unit_io(unit_dev(0), false, w.byte / 512, d.data(), w.len), 0) << w.byte;
        memcpy(&want[static_cast<size_t>(w.byte)], d.data(), d.size());
    }
    EXPECT_GT(e_->dev().writes, device_writes) << "the pieces reached the device at once";
    for (size_t off = 0; off < size; off += 65536) {
        const int n = static_cast<int>(size - off < 65536 ? size - off : 65536);
        ASSERT_EQ(unit_io(unit_dev(0), true, static_cast<int64_t>(off / 512), &got[off], n), 0) << off;
    }
    EXPECT_TRUE(got == want) << "read back through the unit";
    // The unit holds the file's vnode, so it has to let go before the plain unmount below can
    // succeed. The new mount then reads the file from the device and not from cached blocks.
    ASSERT_EQ(clear(), 0);
    ASSERT_EQ(vndclose(unit_dev(0), FREAD | FWRITE, S_IFCHR, curlwp), 0);

    ASSERT_EQ(e_->unmount(), 0);
    ASSERT_EQ(e_->mount(), 0);
    std::string back;
    ASSERT_EQ(e_->read("img", &back), 0);
    EXPECT_TRUE(std::vector<uint8_t>(back.begin(), back.end()) == want) << "the file on the disk";
}

// A hole met on the strategy path fails the rest of the request with EIO;
// a file the allocation count shows as sparse is served on the read/write
// path instead, where holes read as zeroes.
TEST_F(VndTest, HolesOnTheTwoPaths) {
    const int error = mount_ffs();
    if (error == ENOENT) GTEST_SKIP() << "test image not built";
    ASSERT_EQ(error, 0);
    const int bsize = e_->fs()->fs_bsize;
    // Blocks 0-4 and 6-12 written, 5 a hole: the indirect block makes up
    // for the missing one, so the file does not count as sparse.
    const std::vector<uint8_t> head = pattern(static_cast<size_t>(5 * bsize), 5);
    const std::vector<uint8_t> tail = pattern(static_cast<size_t>(7 * bsize), 6);
    ASSERT_EQ(e_->create("holey", std::string(head.begin(), head.end())), 0);
    // Starting at block 6 after a head that ends with block 4 leaves block 5 unallocated.
    ASSERT_EQ(e_->write("holey", 6 * static_cast<off_t>(bsize), std::string(tail.begin(), tail.end())), 0);
    // Far more hole than data.
    ASSERT_EQ(e_->create("sparse", std::string(bsize, 'h')), 0);
    // The file is 41 blocks long with data in blocks 0 and 40 only.
    ASSERT_EQ(e_->write("sparse", 40 * static_cast<off_t>(bsize), std::string(bsize, 't')), 0);
    ASSERT_EQ(e_->sync(), 0);
    struct vattr va;
    ASSERT_EQ(attr_of("/mnt/holey", &va), 0);
    // Checks the premise of the test: 12 data blocks and 1 indirect block equal the 13 blocks of
    // the size, so a comparison of the two totals cannot see the hole.
    ASSERT_GE(va.va_bytes, va.va_size);

    ASSERT_EQ(open_raw(), 0);
    ASSERT_EQ(configure("/mnt/holey"), 0);
    EXPECT_EQ(unit_sc(0)->sc_flags & VNF_USE_VN_RDWR, 0);
    const int per = bsize / 512;
    std::vector<uint8_t> buf(static_cast<size_t>(2 * bsize), 0xee);
    int done = -1;
    // The request covers blocks 4 and 5. Block 4 exists, but the failure in block 5 makes the
    // whole request count as having moved nothing.
    EXPECT_EQ(unit_io(unit_dev(0), true, 4 * per, buf.data(), 2 * bsize, &done), EIO) << "into the hole";
    EXPECT_EQ(done, 0);
    EXPECT_EQ(unit_io(unit_dev(0), true, 5 * per, buf.data(), 512, &done), EIO);
    // The strategy path only writes where a block is already mapped; it does not allocate one.
    EXPECT_EQ(unit_io(unit_dev(0), false, 5 * per, buf.data(), 512, &done), EIO) << "no block to write to";
    EXPECT_EQ(unit_io(unit_dev(0), true, 4 * per, buf.data(), bsize, &done), 0) << "before it";
    EXPECT_EQ(memcmp(buf.data(), &head[static_cast<size_t>(4 * bsize)], static_cast<size_t>(bsize)), 0);
    EXPECT_EQ(unit_io(unit_dev(0), true, 6 * per, buf.data(), 2 * bsize, &done), 0) << "after it";
    EXPECT_EQ(memcmp(buf.data(), tail.data(), static_cast<size_t>(2 * bsize)), 0);
    ASSERT_EQ(clear(), 0);

    ASSERT_EQ(configure("/mnt/sparse"), 0);
    EXPECT_NE(unit_sc(0)->sc_flags & VNF_USE_VN_RDWR, 0) << "a sparse file";
    ASSERT_EQ(unit_io(unit_dev(0), true, 10 * per, buf.data(), bsize, &done), 0);
    // buf held the tail of the other file until this read, so zeroes here were put there by the
    // transfer.
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[static_cast<size_t>(bsize) - 1], 0);
    std::vector<uint8_t> d = pattern(static_cast<size_t>(bsize), 7);
    ASSERT_EQ(unit_io(unit_dev(0), false, 10 * per, d.data(), bsize, &done), 0) << "a write fills the hole";
    ASSERT_EQ(clear(), 0);
    ASSERT_EQ(configure("/mnt/holey"), 0);
    EXPECT_EQ(unit_sc(0)->sc_flags & VNF_USE_VN_RDWR, 0) << "the path is chosen afresh";
    ASSERT_EQ(clear(), 0);
    std::string back;
    ASSERT_EQ(e_->read("sparse", &back), 0);
    EXPECT_EQ(memcmp(&back[static_cast<size_t>(10 * bsize)], d.data(), d.size()), 0);
}

// A label in the file's sector 1 is found by the first open after
// configuring; a damaged one is reported and replaced by defaults; a label
// written through the unit lands in the file and comes back.
TEST_F(VndTest, LabelsGoThroughTheUnit) {
    const uint32_t sectors = 8192;
    std::vector<uint8_t> image = pattern(sectors * 512, 8);
    memset(&image[0], 0, 1024);  // no MBR, no filecore block
    // Pattern bytes left in these places could be taken for another partitioning scheme, and the
    // label in sector 1 would then not be what decides the result.
    memset(&image[3072], 0, 512);
    struct disklabel l0;
    memset(&l0, 0, sizeof l0);
    l0.d_magic = l0.d_magic2 = DISKMAGIC;
    l0.d_sector_size = 512;
    l0.d_sectors_per_track = 32;
    l0.d_tracks_per_cylinder = 64;
    l0.d_sectors_per_cylinder = 2048;
    l0.d_cylinders = 4;
    l0.d_sectors_per_unit = sectors;
    l0.d_partition_count = 3;
    l0.d_partitions[0].p_offset = 2048;
    l0.d_partitions[0].p_size = 1024;
    l0.d_partitions[0].p_fs_type = FS_BSDFFS;
    l0.d_partitions[RAW_PART].p_size = sectors;
    strncpy(l0.d_pack_name, "vndtest0", sizeof l0.d_pack_name);
    // The memset above left the checksum field zero, as it must be while the sum is taken.
    l0.d_checksum = dkcksum(&l0);

    // Damaged: the checksum no longer matches.
    struct disklabel bad = l0;
    // One flipped bit leaves both magic numbers right, so the label is still recognised and then
    // fails its checksum.
    bad.d_checksum ^= 1;
    memcpy(&image[512], &bad, sizeof bad);
    ASSERT_EQ(make_file(kFile, image), 0);
    ASSERT_EQ(open_raw(), 0);
    ASSERT_EQ(configure(kFile), 0);
    (void)ffs_test::console();
    ASSERT_EQ(open_raw(), 0) << "the first open since configuring reads the label";
    EXPECT_NE(ffs_test::console().find("vnd0: disk label corrupted"), std::string::npos);
    struct disklabel lp;
    ASSERT_EQ(vndioctl(unit_dev(0), DIOCGDINFO, &lp, FREAD, curlwp), 0);
    EXPECT_STREQ(lp.d_pack_name, "default label");
    // This fallback differs from the label DIOCGDEFLABEL gives: instead of 3 partitions it has
    // MAXPARTITIONS, each of them over the whole file.
    EXPECT_EQ(lp.d_partition_count, MAXPARTITIONS);
    EXPECT_EQ(dkcksum(&lp), 0);
    for (int i = 0; i < MAXPARTITIONS; i++) {
        if (i == RAW_PART) continue;
        EXPECT_EQ(lp.d_partitions[i].p_fs_type, FS_BSDFFS) << i;
        EXPECT_EQ(lp.d_partitions[i].p_size, sectors) << i;
    }
    // The old request carries a shorter label, so it can only answer when the partition table
    // fits. It refuses the fallback label here and succeeds further down with 3 partitions,
    // returning the leading bytes of the full one.
    uint8_t old[DISKLABEL_OLD_SIZE];
    EXPECT_EQ(vndioctl(unit_dev(0), ODIOCGDINFO, old, FREAD, curlwp), ENOTTY) << "16 partitions";
    ASSERT_EQ(clear(), 0);

    memcpy(&image[512], &l0, sizeof l0);
    ASSERT_EQ(make_file(kFile, image), 0);
    ASSERT_EQ(configure(kFile), 0);
    ASSERT_EQ(open_raw(), 0);
    ASSERT_EQ(vndioctl(unit_dev(0), DIOCGDINFO, &lp, FREAD, curlwp), 0);
    EXPECT_STREQ(lp.d_pack_name, "vndtest0");
    EXPECT_EQ(lp.d_partitions[0].p_offset, 2048u);
    ASSERT_EQ(vndioctl(unit_dev(0), ODIOCGDINFO, old, FREAD, curlwp), 0);
    EXPECT_EQ(memcmp(old, &lp, sizeof old), 0);
    // Two different refusals: e has index 4, beyond the partition count of 3, while b lies within
    // the count but has no size.
    EXPECT_EQ(vndopen(unit_dev(0, 4), FREAD, S_IFBLK, curlwp), ENXIO) << "no partition e";
    EXPECT_EQ(vndopen(unit_dev(0, 1), FREAD, S_IFBLK, curlwp), ENXIO) << "b unused";

    // b becomes swap; the new label goes to the file's sector 1.
    struct disklabel nl = lp;
    // Partition a ends at 2048 + 1024 = 3072, so b starts right behind it and runs to 7168.
    nl.d_partitions[1].p_offset = 3072;
    nl.d_partitions[1].p_size = 4096;
    nl.d_partitions[1].p_fs_type = FS_SWAP;
    // d reaches past the file's end.
    nl.d_partitions[3].p_offset = 8000;
    // Ends at sector 9000 of a file with 8192, so only the first 192 sectors of d exist. The
    // requests on d below test both limits.
    nl.d_partitions[3].p_size = 1000;
    nl.d_partitions[3].p_fs_type = FS_BSDFFS;
    nl.d_partition_count = 4;
    strncpy(nl.d_pack_name, "vndtest1", sizeof nl.d_pack_name);
    // The old checksum would be included in the sum and spoil it, so it is cleared first.
    nl.d_checksum = 0;
    nl.d_checksum = dkcksum(&nl);
    EXPECT_EQ(vndioctl(unit_dev(0), DIOCWDINFO, &nl, FREAD, curlwp), EBADF);
    ASSERT_EQ(vndioctl(unit_dev(0), DIOCWDINFO, &nl, FREAD | FWRITE, curlwp), 0);
    EXPECT_EQ(unit_sc(0)->sc_flags & VNF_LABELLING, 0);
    EXPECT_EQ(vndsize(unit_dev(0, 1)), 4096) << "b is swap";
    EXPECT_EQ(vndsize(unit_dev(0, 0)), -1) << "a is not";
    // The query has to open b to learn its size; the mask shows that only the raw partition is
    // still open afterwards.
    EXPECT_EQ(unit_sc(0)->sc_dkdev.dk_openmask, 1u << RAW_PART) << "the size query closed what it opened";

    // A partition's request lands at its offset and ends at its end.
    std::vector<uint8_t> d = pattern(1024, 9);
    ASSERT_EQ(vndopen(unit_dev(0, 0), FREAD | FWRITE, S_IFBLK, curlwp), 0);
    ASSERT_EQ(unit_io(unit_dev(0, 0), false, 3, d.data(), 1024), 0);
    int done = -1;
    // Sector 1024 is the first one after a. In the file that is 3072, where b begins, so a
    // transfer here would overwrite swap.
    EXPECT_EQ(unit_io(unit_dev(0, 0), false, 1024, d.data(), 512, &done), 0) << "at a's end";
    EXPECT_EQ(done, 0);
    ASSERT_EQ(vndclose(unit_dev(0, 0), FREAD | FWRITE, S_IFBLK, curlwp), 0);
    ASSERT_EQ(vndopen(unit_dev(0, 3), FREAD | FWRITE, S_IFBLK, curlwp), 0);
    std::vector<uint8_t> r(1024);
    EXPECT_EQ(unit_io(unit_dev(0, 3), true, 200, r.data(), 512, &done), EINVAL) << "beyond the file";
    // Sector 191 of d is sector 8191 of the file, its last. The second sector of the request lies
    // inside the partition but outside the file, and the request is refused as a whole instead of
    // being cut.
    EXPECT_EQ(unit_io(unit_dev(0, 3), false, 191, r.data(), 1024, &done), EINVAL) << "across the file's end";
    EXPECT_EQ(unit_io(unit_dev(0, 3), true, 191, r.data(), 512, &done), 0) << "the file's last sector";
    EXPECT_EQ(done, 512);
    ASSERT_EQ(vndclose(unit_dev(0, 3), FREAD | FWRITE, S_IFBLK, curlwp), 0);
    ASSERT_EQ(clear(), 0);
    const std::vector<uint8_t> file = tmpfs_root::read_file(kFile);
    // Sector 3 of a is sector 2051 of the file.
    EXPECT_EQ(memcmp(&file[(2048 + 3) * 512], d.data(), d.size()), 0);
    EXPECT_EQ(memcmp(&file[512], &nl, sizeof nl), 0) << "the label in sector 1";

    ASSERT_EQ(configure(kFile), 0);
    ASSERT_EQ(open_raw(), 0);
    ASSERT_EQ(vndioctl(unit_dev(0), DIOCGDINFO, &lp, FREAD, curlwp), 0);
    EXPECT_STREQ(lp.d_pack_name, "vndtest1");
    EXPECT_EQ(lp.d_partitions[1].p_fs_type, FS_SWAP);
}

// A label set before any partition is opened since configuring is the
// label: the next open must not replace it with the one in the file.
TEST_F(VndTest, ALabelSetBeforeTheFirstOpenIsKept) {
    std::vector<uint8_t> image(256 * 512, 0);  // no label in the file
    ASSERT_EQ(make_file(kFile, image), 0);
    ASSERT_EQ(open_raw(), 0);
    ASSERT_EQ(configure(kFile), 0);
    struct disklabel nl;
    // Only the open before configuring has happened, so this returns a label not read from the
    // file, a valid base to edit.
    ASSERT_EQ(vndioctl(unit_dev(0), DIOCGDINFO, &nl, FREAD, curlwp), 0);
    nl.d_partitions[0].p_offset = 16;
    nl.d_partitions[0].p_size = 32;
    nl.d_partitions[0].p_fs_type = FS_BSDFFS;
    strncpy(nl.d_pack_name, "in core", sizeof nl.d_pack_name);
    nl.d_checksum = 0;
    nl.d_checksum = dkcksum(&nl);
    ASSERT_EQ(vndioctl(unit_dev(0), DIOCSDINFO, &nl, FREAD | FWRITE, curlwp), 0);

    // The first open since configuring, which would normally read the label from the file; that
    // file holds only zeroes, so a re-read would lose the one just set.
    ASSERT_EQ(vndopen(unit_dev(0, 0), FREAD | FWRITE, S_IFBLK, curlwp), 0);
    struct disklabel lp;
    ASSERT_EQ(vndioctl(unit_dev(0), DIOCGDINFO, &lp, FREAD, curlwp), 0);
    EXPECT_STREQ(lp.d_pack_name, "in core");
    EXPECT_EQ(lp.d_partitions[0].p_offset, 16u);
    EXPECT_EQ(lp.d_partitions[0].p_size, 32u);
    std::vector<uint8_t> d = pattern(512, 15);
    ASSERT_EQ(unit_io(unit_dev(0, 0), false, 0, d.data(), 512), 0);
    int done = -1;
    // Sector 32 is the end of a only under the label that was set. Had a default label covering
    // all 256 sectors come back, this write would move 512 bytes.
    EXPECT_EQ(unit_io(unit_dev(0, 0), false, 32, d.data(), 512, &done), 0) << "at a's end";
    EXPECT_EQ(done, 0);
    ASSERT_EQ(vndclose(unit_dev(0, 0), FREAD | FWRITE, S_IFBLK, curlwp), 0);
    ASSERT_EQ(clear(), 0);
    EXPECT_EQ(memcmp(&tmpfs_root::read_file(kFile)[16 * 512], d.data(), 512), 0) << "a starts at sector 16";
}

// The unit may be released only while the single open the request came through remains. Another
// partition counts as a second user, and so does the raw partition open in both its block and its
// character form.
TEST_F(VndTest, UnconfigureWithPartitionsOpen) {
    ASSERT_EQ(make_file(kFile, pattern(4096 * 512, 10)), 0);
    ASSERT_EQ(open_raw(), 0);
    ASSERT_EQ(configure(kFile), 0);
    ASSERT_EQ(vndopen(unit_dev(0, 0), FREAD, S_IFBLK, curlwp), 0) << "a from the default label";
    EXPECT_EQ(clear(), EBUSY) << "a open through another descriptor";
    ASSERT_EQ(vndclose(unit_dev(0, 0), FREAD, S_IFBLK, curlwp), 0);
    ASSERT_EQ(vndopen(unit_dev(0), FREAD, S_IFBLK, curlwp), 0);
    EXPECT_EQ(clear(), EBUSY) << "the raw partition open as block and character device";
    ASSERT_EQ(vndclose(unit_dev(0), FREAD, S_IFBLK, curlwp), 0);
    ASSERT_EQ(vndopen(unit_dev(0, 0), FREAD, S_IFBLK, curlwp), 0);
    EXPECT_EQ(clear(VNDIOF_FORCE), 0);
    EXPECT_EQ(unit_sc(0)->sc_flags & VNF_INITED, 0);
    EXPECT_EQ(vndopen(unit_dev(0, 0), FREAD, S_IFBLK, curlwp), ENXIO) << "no label without a file";
    ASSERT_EQ(configure(kFile), 0) << "the file was let go";
}

// A second unconfigure arriving while the first waits for the thread
// must not unbind the file a second time.
int second_clear_error;
// Runs as a kernel thread, so it must end in kthread_exit instead of returning. It stores its
// result in a global because the creating thread has no other way to get it.
void second_clear(void*) {
    struct vnd_config vc{};
    second_clear_error = vndioctl(unit_dev(0), VNDIOCCLR, &vc, FREAD | FWRITE, curlwp);
    kthread_exit(0);
}

TEST_F(VndTest, AnUnconfigureWhileOneRunsIsRefused) {
    ASSERT_EQ(make_file(kFile, pattern(64 * 512, 17)), 0);
    ASSERT_EQ(open_raw(), 0);
    ASSERT_EQ(configure(kFile), 0);
    // Marks that the thread has not answered yet; the wait loop below ends when this value
    // changes.
    second_clear_error = -1;
    struct lwp* l = nullptr;
    ASSERT_EQ(kthread_create(PRI_NONE, 0, nullptr, second_clear, nullptr, &l, "clear2"), 0);
    ASSERT_EQ(clear(), 0);
    // The second thread may still be waiting to run when clear() returns. The pauses let it in,
    // and the limit of 100 turns a lost thread into a failed check instead of a hang.
    for (int i = 0; i < 100 && second_clear_error == -1; i++) (void)kpause("clear2", false, 1, nullptr);
    EXPECT_EQ(second_clear_error, EBUSY);
    struct vnd_softc* sc = unit_sc(0);
    EXPECT_EQ(sc->sc_flags & (VNF_INITED | VNF_CLEARING), 0);
    EXPECT_EQ(sc->sc_vp, nullptr);
    ASSERT_EQ(configure(kFile), 0) << "the file was let go once";
    std::vector<uint8_t> buf(512);
    ASSERT_EQ(unit_io(unit_dev(0), true, 2, buf.data(), 512), 0);
    EXPECT_EQ(memcmp(buf.data(), &pattern(64 * 512, 17)[2 * 512], 512), 0);
}

// An open wedge holds the unit's raw partition open; a forced unconfigure
// deletes the wedge, whose last close reaches the unit while it goes.
TEST_F(VndTest, AForcedUnconfigureTakesAnOpenWedgeAlong) {
    // The wedge code is set up once per process, and only when this test runs.
    static bool wedges_up;
    if (!wedges_up) {
        wedges_up = true;
        dkwedge_init();
    }
    ASSERT_EQ(make_file(kFile, pattern(256 * 512, 18)), 0);
    ASSERT_EQ(open_raw(), 0);
    ASSERT_EQ(configure(kFile), 0);
    struct dkwedge_record r;
    memset(&r, 0, sizeof r);
    strlcpy(reinterpret_cast<char*>(r.wr_wname), "vndwedge", sizeof r.wr_wname);
    r.wr_offset = 64;
    r.wr_size = 128;
    strlcpy(r.wr_ptype, "ffs", sizeof r.wr_ptype);
    ASSERT_EQ(vndioctl(unit_dev(0), DIOCAWEDGE, &r, FREAD | FWRITE, curlwp), 0);
    ASSERT_EQ(strncmp(r.wr_devname, "dk", 2), 0);
    // The prefix was checked just above, so skipping two characters leaves the unit number: "dk3"
    // gives minor 3 below the major number.
    const dev_t wdev = (static_cast<dev_t>(DKWEDGE_MAJOR) << 8) | static_cast<dev_t>(atoi(r.wr_devname + 2));
    ASSERT_EQ((*dk_bdevsw.d_open)(wdev, FREAD, S_IFBLK, curlwp), 0);
    EXPECT_EQ(clear(), EBUSY) << "the wedge holds the raw partition as a block device";
    ASSERT_EQ(clear(VNDIOF_FORCE), 0);
    struct vnd_softc* sc = unit_sc(0);
    EXPECT_EQ(sc->sc_flags & VNF_INITED, 0);
    // The unconfigure has to remove the wedge as well as close it, or the wedge would go on
    // pointing at a unit without a file.
    EXPECT_EQ(sc->sc_dkdev.dk_nwedges, 0);
    EXPECT_EQ(sc->sc_dkdev.dk_bopenmask, 0u) << "the wedge let go of the raw partition";
    (void)(*dk_bdevsw.d_close)(wdev, FREAD, S_IFBLK, curlwp);
}

TEST_F(VndTest, QueriesNameTheBackingFile) {
    ASSERT_EQ(make_file(kFile, pattern(64 * 512, 11)), 0);
    ASSERT_EQ(open_raw(0), 0);
    ASSERT_EQ(open_raw(1), 0);
    struct vnd_query q{};
    q.vq_unit = 1;
    // Filled with a value first, so that the zeroes expected below can only come from the request.
    q.vq_dev = q.vq_ino = 77;
    ASSERT_EQ(vndioctl(unit_dev(0), VNDIOCGET, &q, FREAD, curlwp), 0) << "an unconfigured unit";
    EXPECT_EQ(q.vq_dev, 0u);
    EXPECT_EQ(q.vq_ino, 0u);
    // Binds unit 1 while some of the queries go through the device of unit 0: vq_unit chooses the
    // unit, not the device the request arrives on.
    ASSERT_EQ(configure(kFile, 0, nullptr, 1), 0);
    struct vattr va;
    ASSERT_EQ(attr_of(kFile, &va), 0);
    q = {};
    q.vq_unit = -1;
    ASSERT_EQ(vndioctl(unit_dev(1), VNDIOCGET, &q, FREAD, curlwp), 0);
    EXPECT_EQ(q.vq_unit, 1) << "-1 is the unit asked";
    EXPECT_EQ(q.vq_dev, va.va_fsid);
    EXPECT_EQ(q.vq_ino, va.va_fileid);
    // The two older layouts return the same file in narrower fields: this one cuts the device
    // number to 32 bits, and the next one is also checked with a 32-bit inode number.
    struct vnd_query16 q16{1, 0, 0};
    ASSERT_EQ(vndioctl(unit_dev(0), VNDIOCGET16, &q16, FREAD, curlwp), 0);
    EXPECT_EQ(q16.vq_dev, static_cast<uint32_t>(va.va_fsid));
    EXPECT_EQ(q16.vq_ino, va.va_fileid);
    struct vnd_query12 q12{1, 0, 0};
    ASSERT_EQ(vndioctl(unit_dev(0), VNDIOCGET12, &q12, FREAD, curlwp), 0);
    EXPECT_EQ(q12.vq_ino, static_cast<uint32_t>(va.va_fileid));
    // One past the last unit gives ENXIO, while a negative number other than -1 is an invalid
    // argument.
    q.vq_unit = vnd_cd.cd_ndevs;
    EXPECT_EQ(vndioctl(unit_dev(0), VNDIOCGET, &q, FREAD, curlwp), ENXIO);
    q.vq_unit = -2;
    EXPECT_EQ(vndioctl(unit_dev(0), VNDIOCGET, &q, FREAD, curlwp), EINVAL);
    q.vq_unit = 0;
    EXPECT_EQ(vndioctl(unit_dev(5), VNDIOCGET, &q, FREAD, curlwp), 0) << "served without a unit";
    ASSERT_EQ(clear(0, 1), 0);
}

// Walks through the life of a unit: a close without a unit fails, a close of an unconfigured unit
// destroys it, and a bound file keeps it alive with no partition open, until it is cleared and
// closed again.
TEST_F(VndTest, UnitsLiveFromFirstOpenToCloseWhileUnconfigured) {
    ASSERT_EQ(make_file(kFile, pattern(64 * 512, 12)), 0);
    EXPECT_EQ(vndclose(unit_dev(0), FREAD, S_IFCHR, curlwp), ENXIO);
    ASSERT_EQ(open_raw(), 0);
    ASSERT_NE(unit_sc(0), nullptr);
    ASSERT_EQ(vndclose(unit_dev(0), FREAD | FWRITE, S_IFCHR, curlwp), 0);
    EXPECT_EQ(unit_sc(0), nullptr) << "opened and closed unconfigured: gone";

    ASSERT_EQ(open_raw(), 0);
    ASSERT_EQ(configure(kFile), 0);
    ASSERT_EQ(vndclose(unit_dev(0), FREAD | FWRITE, S_IFCHR, curlwp), 0);
    ASSERT_NE(unit_sc(0), nullptr) << "configured: stays";
    const size_t threads = host::kthreads_created.size();
    EXPECT_GE(threads, 1u);
    EXPECT_EQ(host::kthreads_created.back().name, "vnd0");
    ASSERT_EQ(open_raw(), 0);
    ASSERT_EQ(clear(), 0);
    EXPECT_EQ(unit_sc(0)->sc_flags & (VNF_KTHREAD | VNF_INITED), 0) << "the thread ended";
    ASSERT_EQ(vndclose(unit_dev(0), FREAD | FWRITE, S_IFCHR, curlwp), 0);
    EXPECT_EQ(unit_sc(0), nullptr);
}

// Requests still queued when the unit is unconfigured fail with EIO and
// are no longer counted: the next configuration takes requests at once.
int async_errors[8];
// Both the count of finished requests and the next free slot in async_errors, so it must be set to
// zero before a run and no more than 8 requests may finish.
int async_done;
// Nobody waits for an asynchronous buffer, so this callback owns it and has to free it, after
// taking the error out.
void async_iodone(struct buf* bp) {
    async_errors[async_done++] = bp->b_error;
    putiobuf(bp);
}

TEST_F(VndTest, QueuedRequestsFailAtUnconfigure) {
    ASSERT_EQ(make_file(kFile, pattern(64 * 512, 13)), 0);
    ASSERT_EQ(open_raw(), 0);
    ASSERT_EQ(configure(kFile), 0);
    struct vnd_softc* sc = unit_sc(0);
    ASSERT_NE(sc->sc_flags & VNF_USE_VN_RDWR, 0);
    // Static, so the memory the queued buffers point to is still there if an ASSERT ends the test
    // while they wait.
    static uint8_t data[8][512];
    async_done = 0;
    for (int i = 0; i < 8; i++) {
        struct buf* bp = getiobuf(nullptr, true);
        bp->b_flags = B_READ | B_ASYNC;
        bp->b_cflags = BC_BUSY;
        bp->b_iodone = async_iodone;
        bp->b_dev = unit_dev(0);
        bp->b_blkno = i;
        bp->b_data = data[i];
        bp->b_bcount = bp->b_resid = 512;
        vndstrategy(bp);
    }
    // The thread has not run: everything waits in the queue.
    ASSERT_EQ(async_done, 0);
    ASSERT_EQ(sc->sc_pending, 8);
    ASSERT_EQ(clear(), 0);
    // All eight callbacks have run by the time clear() returns, so the errors can be read without
    // waiting.
    ASSERT_EQ(async_done, 8);
    for (int i = 0; i < 8; i++) EXPECT_EQ(async_errors[i], EIO) << i;
    EXPECT_EQ(sc->sc_pending, 0);
    ASSERT_EQ(configure(kFile), 0);
    std::vector<uint8_t> buf(512);
    // The counter has to start from zero again: eight stale entries would count against the new
    // configuration's requests.
    ASSERT_EQ(unit_io(unit_dev(0), true, 3, buf.data(), 512), 0);
    EXPECT_EQ(memcmp(buf.data(), &pattern(64 * 512, 13)[3 * 512], 512), 0);
}

// The file system under a unit going away fails its requests with ENXIO.
TEST_F(VndTest, RequestsFailOnceTheFileSystemIsGone) {
    const int error = mount_ffs();
    if (error == ENOENT) GTEST_SKIP() << "test image not built";
    ASSERT_EQ(error, 0);
    ASSERT_EQ(e_->create("img", std::string(64 * 512, 'v')), 0);
    ASSERT_EQ(open_raw(), 0);
    ASSERT_EQ(configure("/mnt/img"), 0);
    std::vector<uint8_t> buf(512);
    // Shows that the unit works while the file system is mounted, so the failure below comes from
    // the unmount.
    ASSERT_EQ(unit_io(unit_dev(0), true, 0, buf.data(), 512), 0);
    // Forced, because the unit still holds a vnode on the file system, which would keep a plain
    // unmount from succeeding.
    ASSERT_EQ(e_->unmount(MNT_FORCE), 0);
    e_->mp = nullptr;
    int done = -1;
    EXPECT_EQ(unit_io(unit_dev(0), true, 0, buf.data(), 512, &done), ENXIO);
    EXPECT_EQ(done, 0);
    // Unbinding must still work with the file system gone; otherwise the unit could not be
    // released any more.
    EXPECT_EQ(clear(), 0);
}

}  // namespace
