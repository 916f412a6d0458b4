// The snapshot device over a fast file system on the RAM disk
// (ufs/tests/ffs_host_env.h) with its backing store a file on the tmpfs
// root: the cluster layout, the frozen image read back through the unit,
// the backing store's own format, the refusals of the configuration
// requests and the ends of a snapshot (unconfigure, last close, unmount).

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "dev/fssvar.h"
#include "dev/tests/tmpfs_root_files.h"
#include "kern/tests/kauth_test_support.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/kauth.h"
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
#include "uvm/uvm_page.h"

namespace {

constexpr uint32_t kMajor = 163;
// The device kinds an open names (the host's values are the same).
static_assert(S_IFCHR == 0020000 && S_IFBLK == 0060000);
constexpr const char* kStore = "/fss.bs";

dev_t unit_dev(uint32_t unit) { return devsw_dev(kMajor, unit); }

struct fss_softc* unit_sc(int unit) { return static_cast<struct fss_softc*>(device_lookup_private(&fss_cd, unit)); }

// A file on the tmpfs root, created empty with this mode.
int make_file(const char* path, int mode) {
    struct pathbuf* pb = pathbuf_create(path);
    struct namei_request nd{};
    nd.pathbuf = pb;
    nd.comp.cred = curlwp->l_cred;
    int error = vn_open(&nd, FREAD | FWRITE | O_CREAT | O_TRUNC, mode);
    pathbuf_destroy(pb);
    if (error != 0) return error;
    (void)VOP_UNLOCK(nd.result_vp);
    return vn_close(nd.result_vp, FREAD | FWRITE, curlwp->l_cred);
}

int chmod_path(const char* path, int mode) {
    struct vnode* vp = nullptr;
    int error = namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &vp);
    if (error != 0) return error;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    struct vattr va;
    vattr_null(&va);
    va.va_mode = static_cast<uint32_t>(mode);
    error = VOP_SETATTR(vp, &va, curlwp->l_cred);
    vput(vp);
    return error;
}

// One transfer through the unit's strategy routine; the buffer's error,
// the bytes it moved in *done.
int unit_io(uint32_t unit, bool read, int64_t blkno, void* data, int len, int* done = nullptr) {
    return tmpfs_root::strategy_io(fss_strategy, unit_dev(unit), read, blkno, data, len, done);
}

// The unit's whole device as the snapshot shows it.
int read_unit(uint32_t unit, size_t bytes, std::vector<uint8_t>* out) {
    out->assign(bytes, 0xee);
    for (size_t off = 0; off < bytes; off += 65536) {
        const int n = static_cast<int>(bytes - off < 65536 ? bytes - off : 65536);
        const int error = unit_io(unit, true, static_cast<int64_t>(off / 512), out->data() + off, n);
        if (error != 0) return error;
    }
    return 0;
}

class FssTest : public ::testing::Test {
protected:
    void SetUp() override {
        e_ = std::make_unique<ffs_test::env>();
        // Suspending the file system waits for a cross-call, a soft
        // interrupt: run those at once.
        host::softints_enable(/*deferred=*/false);
        static bool once;
        if (!once) {
            once = true;
            vfs_hooks_init();
            prop_test_init();
            config_init();
            fssattach(1);
        }
        const int error = e_->mount_image("ufs2");
        if (error == ENOENT) GTEST_SKIP() << "test image not built";
        ASSERT_EQ(error, 0);
        ASSERT_EQ(make_file(kStore, 0666), 0);
        // The root was mounted by hand: its statistics (the I/O size of a
        // store on it) were never taken.
        ASSERT_EQ(VFS_STATVFS(rootvnode->v_mount, &rootvnode->v_mount->mnt_stat), 0);
    }

    void TearDown() override {
        for (uint32_t u = 0; u < 2; u++) {
            struct fss_softc* sc = unit_sc(static_cast<int>(u));
            if (sc == nullptr) continue;
            if (sc->sc_flags & FSS_ACTIVE) (void)fss_ioctl(unit_dev(u), FSSIOCCLR, nullptr, FWRITE, curlwp);
            sc->sc_flags &= ~(FSS_CDEV_OPEN | FSS_BDEV_OPEN);
            (void)fss_close(unit_dev(u), FREAD | FWRITE, S_IFCHR, curlwp);
        }
        (void)do_sys_unlink(kStore, UIO_SYSSPACE);
        e_.reset();
    }

    int open_unit(uint32_t unit = 0) { return fss_open(unit_dev(unit), FREAD | FWRITE, S_IFCHR, curlwp); }

    int configure(int csize, const char* mnt = "/mnt", const char* store = kStore, int flag = FREAD | FWRITE,
                  uint32_t unit = 0) {
        struct fss_set fs{};
        fs.fss_mount = mnt;
        fs.fss_bstore = store;
        fs.fss_csize = csize;
        return fss_ioctl(unit_dev(unit), FSSIOCSET, &fs, flag, curlwp);
    }

    // Changes the file system after the snapshot: new data in several
    // places of the disk, an existing file overwritten, all synced.
    void change_files() {
        std::string big(150000, 'x');
        for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 23);
        ASSERT_EQ(e_->create("after1", big), 0);
        ASSERT_EQ(e_->create("after2", std::string(9000, 'q')), 0);
        ASSERT_EQ(e_->sync(), 0);
    }

    std::unique_ptr<ffs_test::env> e_;
};

TEST(FssGeometry, ClusterLayoutFollowsDeviceStoreAndWish) {
    struct Case {
        const char* what;
        uint64_t devsize;
        int bs_bshift;
        int csize;
        int error;
        int clshift;
        uint32_t clcount;
        long clresid;
        int cache;
        int indir;
    };
    const Case cases[] = {
        {"1 GB, default size, 8 KB store blocks", 1ull << 30, 13, 0, 0, 16, 16384, 65536, 8, 2},
        {"2^40 bytes, 4 KB wanted: raised for the cluster limit", 1ull << 40, 13, 4096, 0, 17, 1u << 23, 131072, 4,
         257},
        {"small wish raised to the store's block", 1ull << 20, 13, 512, 0, 13, 128, 8192, 32, 1},
        {"a wish between powers rounds up", 1ull << 20, 9, 3000, 0, 12, 256, 4096, 32, 1},
        {"last cluster partial", (1ull << 20) + 1000, 12, 4096, 0, 12, 257, 1000, 32, 1},
        {"negative wish is the default", 3ull << 20, 9, -5, 0, 16, 48, 65536, 8, 1},
        {"store blocks below a sector", 1ull << 20, 1, 0, 0, 16, 16, 65536, 8, 1},
        {"map of four clusters", 1ull << 24, 12, 4096, 0, 12, 4096, 4096, 32, 5},
        {"no cluster size can cover it", 1ull << 56, 9, 0, EINVAL, 0, 0, 0, 0, 0},
        {"an empty device", 0, 9, 0, EINVAL, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        struct fss_geometry g{};
        ASSERT_EQ(fss_cluster_geometry(c.devsize, c.bs_bshift, c.csize, &g), c.error) << c.what;
        if (c.error != 0) continue;
        EXPECT_EQ(g.clshift, c.clshift) << c.what;
        EXPECT_EQ(g.clmask, (1u << c.clshift) - 1) << c.what;
        EXPECT_EQ(g.clcount, c.clcount) << c.what;
        EXPECT_EQ(g.clresid, c.clresid) << c.what;
        EXPECT_EQ(g.cache_size, c.cache) << c.what;
        EXPECT_EQ(g.indir_size, c.indir) << c.what;
        EXPECT_LE(g.clcount, FSS_CLUSTER_MAX) << c.what;
    }
}

// The unit keeps showing the disk as it was when the snapshot was taken,
// and the backing store decodes, through its cluster map, to the same
// bytes: entries point at distinct saved clusters past the map, a cluster
// without an entry is unchanged on the live disk.  Stores: a file with
// 64 KiB and 4 KiB clusters, and a character device with 512-byte
// clusters, whose map spans many clusters paged through memory.
TEST_F(FssTest, SnapshotShowsTheFrozenDiskAndTheStoreDecodesToIt) {
    ramdisk::load_size(1, 8u << 20);
    ASSERT_EQ(tmpfs_root::make_chr("rstore", ramdisk::cdev(1, RAW_PART)), 0);
    struct Case {
        const char* store;
        int csize;
        uint32_t clsize;
        int indir;
    };
    const Case cases[] = {
        {kStore, 0, 65536, 1},
        {kStore, 4096, 4096, 2},
        {"/rstore", 512, 512, 65},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.store + std::to_string(c.csize));
        ASSERT_EQ(open_unit(), 0);
        ASSERT_EQ(configure(c.csize, "/mnt", c.store), 0);
        const std::vector<uint8_t> frozen = e_->disk();
        struct fss_softc* sc = unit_sc(0);
        ASSERT_NE(sc, nullptr);
        const uint32_t clsize = sc->sc_clmask + 1;
        const uint32_t clcount = sc->sc_clcount;
        ASSERT_EQ(clsize, c.clsize);
        ASSERT_EQ(sc->sc_indir_size, c.indir);
        ASSERT_EQ(static_cast<uint64_t>(clcount) * clsize, frozen.size());

        change_files();
        ASSERT_NE(e_->disk(), frozen) << "the changes reached the disk";
        std::vector<uint8_t> seen;
        ASSERT_EQ(read_unit(0, frozen.size(), &seen), 0);
        EXPECT_TRUE(seen == frozen) << "the unit shows the disk of snapshot time";

        struct fss_get st{};
        ASSERT_EQ(fss_ioctl(unit_dev(0), FSSIOCGET, &st, FREAD, curlwp), 0);
        EXPECT_STREQ(st.fsg_mount, "/mnt");
        EXPECT_EQ(st.fsg_csize, clsize);
        EXPECT_EQ(st.fsg_mount_size, clcount);
        EXPECT_GT(st.fsg_bs_size, static_cast<uint64_t>(c.indir)) << "some clusters were saved";
        struct fss_get50 old{};
        ASSERT_EQ(fss_ioctl(unit_dev(0), FSSIOCGET50, &old, FREAD, curlwp), 0);
        EXPECT_STREQ(old.fsg_mount, "/mnt");
        EXPECT_EQ(old.fsg_time_sec, static_cast<int32_t>(st.fsg_time_sec));
        EXPECT_EQ(old.fsg_bs_size, st.fsg_bs_size);

        const uint64_t clnext = st.fsg_bs_size;
        ASSERT_EQ(fss_ioctl(unit_dev(0), FSSIOCCLR, nullptr, FWRITE, curlwp), 0);
        const bool file = strcmp(c.store, kStore) == 0;
        const std::vector<uint8_t> store = file ? tmpfs_root::read_file(kStore) : ramdisk::units[1].data;
        if (file) {
            ASSERT_EQ(store.size(), clnext * clsize) << "map clusters and saved clusters, nothing more";
        } else {
            ASSERT_GE(store.size(), clnext * clsize);
        }
        const std::vector<uint8_t>& live = e_->disk();
        std::vector<bool> used(clnext, false);
        uint64_t saved = 0;
        for (uint32_t cl = 0; cl < clcount; cl++) {
            uint32_t entry;
            memcpy(&entry, &store[static_cast<size_t>(cl) * 4], 4);
            const size_t off = static_cast<size_t>(cl) * clsize;
            if (entry == 0) {
                ASSERT_EQ(memcmp(&live[off], &frozen[off], clsize), 0) << "cluster " << cl << " changed, not saved";
                continue;
            }
            ASSERT_GE(entry, static_cast<uint32_t>(c.indir)) << cl;
            ASSERT_LT(entry, clnext) << cl;
            ASSERT_FALSE(used[entry]) << "store cluster " << entry << " given twice";
            used[entry] = true;
            saved++;
            ASSERT_EQ(memcmp(&store[static_cast<size_t>(entry) * clsize], &frozen[off], clsize), 0) << cl;
        }
        EXPECT_EQ(saved, clnext - static_cast<uint64_t>(c.indir));
        ASSERT_EQ(fss_close(unit_dev(0), FREAD | FWRITE, S_IFCHR, curlwp), 0);
        ASSERT_EQ(make_file(kStore, 0666), 0);
    }
}

// The last cluster of a device that clusters do not divide is read only up
// to the device's end; the rest of the saved cluster is zeroes.
TEST_F(FssTest, LastPartialClusterIsSavedUpToTheDeviceEnd) {
    // The file system again on a disk 1 KiB longer than it.
    ASSERT_EQ(e_->unmount(), 0);
    e_->mp = nullptr;
    std::vector<uint8_t> padded = e_->disk();
    padded.resize(padded.size() + 1024, 0xa5);
    e_->load_bytes(padded);
    ASSERT_EQ(e_->mount(), 0);
    ASSERT_EQ(open_unit(), 0);
    ASSERT_EQ(configure(0), 0);
    struct fss_softc* sc = unit_sc(0);
    ASSERT_NE(sc, nullptr);
    const std::vector<uint8_t> frozen = e_->disk();
    ASSERT_EQ(sc->sc_clresid, 1024);

    struct buf* bp = getiobuf(nullptr, true);
    bp->b_blkno = static_cast<int64_t>(frozen.size() / 512 - 1);
    bp->b_bcount = 512;
    ASSERT_EQ(fss_copy_on_write(sc, bp, true), 0);
    putiobuf(bp);
    const uint32_t last = sc->sc_clcount - 1;
    ASSERT_EQ(fss_ioctl(unit_dev(0), FSSIOCCLR, nullptr, FWRITE, curlwp), 0);

    const std::vector<uint8_t> store = tmpfs_root::read_file(kStore);
    const size_t clsize = 65536;
    ASSERT_EQ(store.size(), 2 * clsize);
    uint32_t entry;
    memcpy(&entry, &store[last * 4], 4);
    ASSERT_EQ(entry, 1u);
    const size_t resid = frozen.size() - static_cast<size_t>(last) * clsize;
    EXPECT_EQ(memcmp(&store[clsize], &frozen[static_cast<size_t>(last) * clsize], resid), 0);
    EXPECT_EQ(std::vector<uint8_t>(store.begin() + static_cast<long>(clsize + resid), store.end()),
              std::vector<uint8_t>(clsize - resid, 0));
}

TEST_F(FssTest, TransfersTheUnitRefusesOrCuts) {
    std::vector<uint8_t> buf(4096, 0x5a);
    int done = -1;
    EXPECT_EQ(unit_io(0, true, 0, buf.data(), 4096, &done), ENXIO) << "no unit";
    ASSERT_EQ(open_unit(), 0);
    EXPECT_EQ(unit_io(0, true, 0, buf.data(), 4096, &done), ENXIO) << "unit not configured";
    EXPECT_EQ(done, 0);
    ASSERT_EQ(configure(0), 0);
    const int64_t end = static_cast<int64_t>(e_->disk().size() / 512);
    struct Case {
        const char* what;
        bool read;
        int64_t blkno;
        int error;
        int done;
    };
    const Case cases[] = {
        {"write", false, 0, EROFS, 0},
        {"write past the end", false, end, EROFS, 0},
        {"read at the end", true, end, 0, 0},
        {"read across the end", true, end - 2, 0, 1024},
        {"read far past the end", true, end + 100, EINVAL, 0},
        {"negative block", true, -1, EINVAL, 0},
        {"read inside", true, 16, 0, 4096},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unit_io(0, c.read, c.blkno, buf.data(), 4096, &done), c.error) << c.what;
        EXPECT_EQ(done, c.done) << c.what;
    }
    EXPECT_EQ(memcmp(buf.data(), &e_->disk()[16 * 512], 4096), 0) << "the last read found the disk";
}

// A forced unmount invalidates the snapshot: reads fail, the status stays
// readable and unconfiguring afterwards does not touch the gone mount.
TEST_F(FssTest, ForcedUnmountInvalidatesTheSnapshot) {
    ASSERT_EQ(open_unit(), 0);
    ASSERT_EQ(configure(0), 0);
    std::vector<uint8_t> buf(512);
    ASSERT_EQ(unit_io(0, true, 0, buf.data(), 512), 0);
    (void)ffs_test::console();
    ASSERT_EQ(e_->unmount(MNT_FORCE), 0);
    e_->mp = nullptr;
    EXPECT_NE(ffs_test::console().find("fss0: snapshot invalid: forced unmount"), std::string::npos);
    int done = -1;
    EXPECT_EQ(unit_io(0, true, 0, buf.data(), 512, &done), ENXIO);
    EXPECT_EQ(done, 0);
    struct fss_get st{};
    EXPECT_EQ(fss_ioctl(unit_dev(0), FSSIOCGET, &st, FREAD, curlwp), 0);
    EXPECT_STREQ(st.fsg_mount, "/mnt");
    EXPECT_EQ(fss_ioctl(unit_dev(0), FSSIOCCLR, nullptr, FWRITE, curlwp), 0);
    EXPECT_EQ(fss_ioctl(unit_dev(0), FSSIOCGET, &st, FREAD, curlwp), ENXIO);
}

// Configuring needs the right to read the disk below, whatever the unit's
// own node allows.
TEST_F(FssTest, ConfigurationNeedsReadAccessToTheDiskBelow) {
    struct Case {
        const char* what;
        uid_t uid;
        int disk_mode;
        int error;
    };
    const Case cases[] = {
        {"a user the disk node does not let read", kauth_test::kUser, 0600, EACCES},
        {"a user who may read the disk", kauth_test::kUser, 0644, 0},
        {"its owner", kauth_test::kRoot, 0600, 0},
    };
    ASSERT_EQ(open_unit(), 0);
    for (const Case& c : cases) {
        ASSERT_EQ(chmod_path(e_->device_path(), c.disk_mode), 0);
        {
            kauth_test::acting_as who(c.uid);
            EXPECT_EQ(configure(0), c.error) << c.what;
            if (c.error == 0) {
                EXPECT_EQ(fss_ioctl(unit_dev(0), FSSIOCCLR, nullptr, FWRITE, curlwp), 0) << c.what;
            }
        }
        EXPECT_EQ(unit_sc(0)->sc_flags & FSS_ACTIVE, 0) << c.what;
    }
    ASSERT_EQ(chmod_path(e_->device_path(), 0600), 0);
}

TEST_F(FssTest, ConfigurationRequestsRefused) {
    ASSERT_EQ(open_unit(), 0);
    ASSERT_EQ(e_->create("plainfile", "data"), 0);
    struct fss_get st{};
    EXPECT_EQ(fss_ioctl(unit_dev(0), FSSIOCGET, &st, FREAD, curlwp), ENXIO) << "status of an idle unit";
    EXPECT_EQ(fss_ioctl(unit_dev(0), FSSIOCCLR, nullptr, FWRITE, curlwp), ENXIO) << "unconfigure an idle unit";
    struct Case {
        const char* what;
        const char* mnt;
        const char* store;
        int flag;
        int error;
    };
    const Case cases[] = {
        {"not open for writing", "/mnt", kStore, FREAD, EPERM},
        {"mount path not a mount's root", "/mnt/plainfile", kStore, FREAD | FWRITE, EINVAL},
        {"file system without a disk", "/", kStore, FREAD | FWRITE, ENOENT},
        {"backing store a directory", "/mnt", "/mnt1", FREAD | FWRITE, EINVAL},
        {"backing store missing", "/mnt", "/nothere", FREAD | FWRITE, ENOENT},
        {"mount path missing", "/nomnt", kStore, FREAD | FWRITE, ENOENT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(configure(0, c.mnt, c.store, c.flag), c.error) << c.what;
        EXPECT_EQ(unit_sc(0)->sc_flags & (FSS_ACTIVE | FSS_BS_THREAD | FSS_PERSISTENT), 0) << c.what;
        EXPECT_EQ(unit_sc(0)->sc_bdev, NODEV) << c.what;
    }
    ASSERT_EQ(configure(0), 0);
    EXPECT_EQ(configure(0), EBUSY) << "configure an active unit";
    EXPECT_EQ(fss_ioctl(unit_dev(0), FSSIOCCLR, nullptr, FREAD, curlwp), EPERM) << "unconfigure read-only";
    EXPECT_EQ(fss_ioctl(unit_dev(0), 0x20004699UL, nullptr, FWRITE, curlwp), EINVAL) << "unknown request";
    EXPECT_EQ(fss_ioctl(unit_dev(0), FSSIOCCLR, nullptr, FWRITE, curlwp), 0);
}

// The old configuration record carries no flags; the user flags come and
// go through their own requests, and the unlink flag removes the store's
// name once it is open.
TEST_F(FssTest, OldRecordAndUserFlags) {
    ASSERT_EQ(open_unit(), 0);
    struct fss_set50 old{};
    old.fss_mount = "/mnt";
    old.fss_bstore = kStore;
    old.fss_csize = 8192;
    ASSERT_EQ(fss_ioctl(unit_dev(0), FSSIOCSET50, &old, FREAD | FWRITE, curlwp), 0);
    int uflags = -1;
    ASSERT_EQ(fss_ioctl(unit_dev(0), FSSIOFGET, &uflags, FREAD, curlwp), 0);
    EXPECT_EQ(uflags, 0);
    EXPECT_EQ(unit_sc(0)->sc_clmask + 1, 8192u);
    ASSERT_EQ(fss_ioctl(unit_dev(0), FSSIOCCLR, nullptr, FWRITE, curlwp), 0);

    struct fss_set fs{};
    fs.fss_mount = "/mnt";
    fs.fss_bstore = kStore;
    fs.fss_flags = FSS_UNLINK_ON_CREATE;
    ASSERT_EQ(fss_ioctl(unit_dev(0), FSSIOCSET, &fs, FREAD | FWRITE, curlwp), 0);
    ASSERT_EQ(fss_ioctl(unit_dev(0), FSSIOFGET, &uflags, FREAD, curlwp), 0);
    EXPECT_EQ(uflags, FSS_UNLINK_ON_CREATE);
    struct vnode* vp = nullptr;
    EXPECT_EQ(namei_simple_kernel(kStore, NSM_NOFOLLOW_NOEMULROOT, &vp), ENOENT) << "store unlinked";
    change_files();
    std::vector<uint8_t> buf(65536);
    EXPECT_EQ(unit_io(0, true, 0, buf.data(), 65536), 0) << "the unlinked store still serves";
    int set = FSS_UNCONFIG_ON_CLOSE;
    ASSERT_EQ(fss_ioctl(unit_dev(0), FSSIOFSET, &set, FWRITE, curlwp), 0);
    ASSERT_EQ(fss_ioctl(unit_dev(0), FSSIOFGET, &uflags, FREAD, curlwp), 0);
    EXPECT_EQ(uflags, FSS_UNCONFIG_ON_CLOSE);
    ASSERT_EQ(fss_ioctl(unit_dev(0), FSSIOCCLR, nullptr, FWRITE, curlwp), 0);
}

// Units come with the first open and go with the last close of an
// unconfigured unit; a configured one stays unless it was asked to go.
TEST_F(FssTest, UnitsLiveFromFirstOpenToLastCloseWhileIdle) {
    ASSERT_EQ(unit_sc(1), nullptr);
    ASSERT_EQ(fss_open(unit_dev(1), FREAD, S_IFBLK, curlwp), 0);
    ASSERT_EQ(fss_open(unit_dev(1), FREAD | FWRITE, S_IFCHR, curlwp), 0);
    ASSERT_NE(unit_sc(1), nullptr);
    ASSERT_EQ(fss_close(unit_dev(1), FREAD, S_IFBLK, curlwp), 0);
    ASSERT_NE(unit_sc(1), nullptr) << "the character device is still open";
    ASSERT_EQ(fss_close(unit_dev(1), FREAD | FWRITE, S_IFCHR, curlwp), 0);
    EXPECT_EQ(unit_sc(1), nullptr) << "last close of an idle unit";

    ASSERT_EQ(open_unit(), 0);
    ASSERT_EQ(configure(0), 0);
    EXPECT_EQ(fss_close(unit_dev(0), FREAD | FWRITE, S_IFCHR, curlwp), 0);
    ASSERT_NE(unit_sc(0), nullptr) << "a configured unit stays";
    EXPECT_NE(unit_sc(0)->sc_flags & FSS_ACTIVE, 0);

    ASSERT_EQ(open_unit(), 0);
    int set = FSS_UNCONFIG_ON_CLOSE;
    ASSERT_EQ(fss_ioctl(unit_dev(0), FSSIOFSET, &set, FWRITE, curlwp), 0);
    EXPECT_EQ(fss_close(unit_dev(0), FREAD | FWRITE, S_IFCHR, curlwp), 0);
    EXPECT_EQ(unit_sc(0), nullptr) << "unconfigured and removed at the last close";
    EXPECT_EQ(fss_num_attached, 0);
}

// A device read error while saving a cluster fails the file system's
// write and leaves the cluster to be saved by a later write.
TEST_F(FssTest, DeviceReadErrorFailsTheCopyAndLeavesTheClusterUncopied) {
    ASSERT_EQ(open_unit(), 0);
    ASSERT_EQ(configure(0), 0);
    struct fss_softc* sc = unit_sc(0);
    struct buf* bp = getiobuf(nullptr, true);
    bp->b_blkno = 128;  // cluster 1
    bp->b_bcount = 8192;
    ramdisk::fail_read(0, 1, EIO);
    EXPECT_EQ(fss_copy_on_write(sc, bp, true), EIO);
    EXPECT_EQ(sc->sc_copied[0] & 0x2, 0) << "cluster 1 not marked copied";
    EXPECT_EQ(fss_copy_on_write(sc, bp, true), 0);
    EXPECT_NE(sc->sc_copied[0] & 0x2, 0);
    putiobuf(bp);
    EXPECT_TRUE(FSS_ISVALID(sc)) << "a device read error does not end the snapshot";
}

}  // namespace

namespace {

// A write error on the backing store (here: a device too small for the
// first saved cluster) ends the snapshot: it is reported, reads fail from
// then on, and the unit stays configured until it is unconfigured.
TEST_F(FssTest, StoreWriteErrorInvalidatesTheSnapshot) {
    ramdisk::load_size(1, 4096);
    ASSERT_EQ(tmpfs_root::make_chr("rstore", ramdisk::cdev(1, RAW_PART)), 0);
    ASSERT_EQ(open_unit(), 0);
    ASSERT_EQ(configure(4096, "/mnt", "/rstore"), 0);
    struct fss_softc* sc = unit_sc(0);
    (void)ffs_test::console();
    struct buf* bp = getiobuf(nullptr, true);
    bp->b_blkno = 64;
    bp->b_bcount = 4096;
    EXPECT_EQ(fss_copy_on_write(sc, bp, true), 0) << "the device read itself works";
    putiobuf(bp);
    // The unit's thread writes the saved cluster out meanwhile.
    for (int i = 0; i < 100 && FSS_ISVALID(sc); i++) (void)kpause("fsstest", false, 1, nullptr);
    EXPECT_NE(ffs_test::console().find("fss0: snapshot invalid: write error on backing store"), std::string::npos);
    EXPECT_FALSE(FSS_ISVALID(sc));
    std::vector<uint8_t> buf(4096);
    EXPECT_EQ(unit_io(0, true, 0, buf.data(), 4096), ENXIO);
    struct fss_get st{};
    EXPECT_EQ(fss_ioctl(unit_dev(0), FSSIOCGET, &st, FREAD, curlwp), 0) << "still configured";
    EXPECT_EQ(fss_ioctl(unit_dev(0), FSSIOCCLR, nullptr, FWRITE, curlwp), 0);
}

// A store device whose writes fail on request: after `good` writes, the
// next `bad` ones fail.  Every write is counted.
struct failing_store {
    std::vector<uint8_t> data;
    int writes, good, bad;
};
failing_store g_store;

int fs_open(dev_t, int, int, struct lwp*) { return 0; }
int fs_close(dev_t, int, int, struct lwp*) { return 0; }
int fs_rw(struct uio* uio) {
    if (uio->uio_offset < 0 || static_cast<size_t>(uio->uio_offset) + uio->uio_resid > g_store.data.size())
        return EINVAL;
    return uiomove(g_store.data.data() + uio->uio_offset, uio->uio_resid, uio);
}
int fs_read(dev_t, struct uio* uio, int) { return fs_rw(uio); }
int fs_write(dev_t, struct uio* uio, int) {
    g_store.writes++;
    if (g_store.good > 0) {
        g_store.good--;
    } else if (g_store.bad > 0) {
        g_store.bad--;
        return EIO;
    }
    return fs_rw(uio);
}
const struct cdevsw failing_store_cdevsw = {
    fs_open, fs_close, fs_read, fs_write, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
};

dev_t failing_store_dev() {
    static int bmajor = -1, cmajor = -1;
    if (cmajor < 0 && devsw_attach("fsstestbs", nullptr, &bmajor, &failing_store_cdevsw, &cmajor) != 0) return NODEV;
    return devsw_dev(cmajor, 0);
}

// A map write that fails ends the snapshot, and the thread then leaves the
// store alone instead of writing the map again and again.
TEST_F(FssTest, FailedMapWriteIsNotRetried) {
    const dev_t sdev = failing_store_dev();
    ASSERT_NE(sdev, NODEV);
    g_store = failing_store{std::vector<uint8_t>(1u << 20), 0, 1, 50};  // the saved cluster goes out, the map does not
    ASSERT_EQ(tmpfs_root::make_chr("badstore", sdev), 0);
    ASSERT_EQ(open_unit(), 0);
    ASSERT_EQ(configure(4096, "/mnt", "/badstore"), 0);
    struct fss_softc* sc = unit_sc(0);
    (void)ffs_test::console();
    struct buf* bp = getiobuf(nullptr, true);
    bp->b_blkno = 64;
    bp->b_bcount = 4096;
    EXPECT_EQ(fss_copy_on_write(sc, bp, true), 0);
    putiobuf(bp);
    for (int i = 0; i < 100 && FSS_ISVALID(sc); i++) (void)kpause("fsstest", false, 1, nullptr);
    EXPECT_FALSE(FSS_ISVALID(sc));
    EXPECT_NE(ffs_test::console().find("fss0: snapshot invalid: write error on backing store"), std::string::npos);
    for (int i = 0; i < 5; i++) (void)kpause("fsstest", false, 1, nullptr);
    EXPECT_EQ(g_store.writes, 2) << "one saved cluster, one failed map write";
    EXPECT_EQ(fss_ioctl(unit_dev(0), FSSIOCCLR, nullptr, FWRITE, curlwp), 0);
}

// The page daemon never waits for a copy: a write of a cluster not yet
// saved fails at once, one already saved goes through.
TEST_F(FssTest, PageDaemonWritesOfUnsavedClustersFail) {
    ASSERT_EQ(open_unit(), 0);
    ASSERT_EQ(configure(0), 0);
    struct fss_softc* sc = unit_sc(0);
    struct buf* saved = getiobuf(nullptr, true);
    saved->b_blkno = 0;
    saved->b_bcount = 1024;
    ASSERT_EQ(fss_copy_on_write(sc, saved, true), 0);
    struct buf* unsaved = getiobuf(nullptr, true);
    unsaved->b_blkno = 128 * 3;  // cluster 3
    unsaved->b_bcount = 1024;
    struct lwp* const daemon = uvm.pagedaemon_lwp;
    uvm.pagedaemon_lwp = curlwp;
    EXPECT_EQ(fss_copy_on_write(sc, unsaved, true), ENOMEM);
    EXPECT_EQ(fss_copy_on_write(sc, saved, true), 0);
    uvm.pagedaemon_lwp = daemon;
    EXPECT_EQ(sc->sc_copied[0] & 0x8, 0) << "nothing copied for the daemon";
    EXPECT_EQ(fss_copy_on_write(sc, unsaved, true), 0);
    EXPECT_NE(sc->sc_copied[0] & 0x8, 0);
    putiobuf(saved);
    putiobuf(unsaved);
}

}  // namespace

namespace {

// A store that is a regular file of the snapshotted file system makes the
// file system take its own snapshot into it: the unit then reads that
// file, showing a block overwritten afterwards as it was, and reports no
// cluster sizes.
TEST_F(FssTest, PersistentSnapshotReadsTheFileSystemsOwnSnapshot) {
    const int bsize = e_->fs()->fs_bsize;
    std::string before(static_cast<size_t>(bsize) * 3, '\0');
    for (size_t i = 0; i < before.size(); i++) before[i] = static_cast<char>('A' + i % 19);
    ASSERT_EQ(e_->create("data", before), 0);
    ASSERT_EQ(e_->sync(), 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(e_->lookup("data", &vp), 0);
    int64_t bn = -1;
    (void)vn_lock(vp, LK_SHARED | LK_RETRY);
    ASSERT_EQ(VOP_BMAP(vp, 1, nullptr, &bn, nullptr), 0);
    (void)VOP_UNLOCK(vp);
    vrele(vp);
    ASSERT_GT(bn, 0);

    ASSERT_EQ(e_->create("snapfile", ""), 0);
    ASSERT_EQ(open_unit(), 0);
    ASSERT_EQ(configure(0, "/mnt", "/mnt/snapfile"), 0);
    struct fss_softc* sc = unit_sc(0);
    EXPECT_TRUE(FSS_ISPERSISTENT(sc));
    struct fss_get st{};
    ASSERT_EQ(fss_ioctl(unit_dev(0), FSSIOCGET, &st, FREAD, curlwp), 0);
    EXPECT_STREQ(st.fsg_mount, "/mnt");
    EXPECT_EQ(st.fsg_csize, 0u);
    EXPECT_EQ(st.fsg_mount_size, 0u);
    EXPECT_EQ(st.fsg_bs_size, 0u);

    const std::string after(before.size(), 'z');
    ASSERT_EQ(e_->write("data", 0, after), 0);
    ASSERT_EQ(e_->sync(), 0);
    ASSERT_EQ(memcmp(&e_->disk()[static_cast<size_t>(bn) * 512], after.data(), static_cast<size_t>(bsize)), 0)
        << "the block was overwritten in place";
    std::vector<uint8_t> buf(static_cast<size_t>(bsize));
    ASSERT_EQ(unit_io(0, true, bn, buf.data(), bsize), 0);
    EXPECT_EQ(memcmp(buf.data(), before.data() + bsize, static_cast<size_t>(bsize)), 0)
        << "the unit shows the block as it was";
    std::vector<uint8_t> w(512);
    EXPECT_EQ(unit_io(0, false, bn, w.data(), 512), EROFS);
    ASSERT_EQ(fss_ioctl(unit_dev(0), FSSIOCCLR, nullptr, FWRITE, curlwp), 0);
    EXPECT_FALSE(FSS_ISPERSISTENT(sc));
}

}  // namespace
