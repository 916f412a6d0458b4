// The memory file system on the host: a builder image held in the test's
// own memory (the "user" image), mounted on /mnt through the mount call by
// a thread that then stays in the kernel as the server, with the real
// fast file system, buffer cache and vnode layer (ufs/tests/ffs_host_env.h)
// beneath.  Every host thread belongs to one process, so the server copies
// each request itself at once; the queue to another process's server is
// the board's to show.

#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <machine/atomic.h>

#include "kern/kern_module_standin.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/mfs/mfs_extern.h"
#include "ufs/mfs/mfsnode.h"
#include "ufs/tests/ffs_host_env.h"
#include "ufs/ufs/ufsmount.h"
#include "vfs/miscfs/specfs/specdev.h"

namespace {

// One mount call, run in a thread of its own: it comes back only when the
// file system is unmounted.
struct mount_call {
    const char* path = "/mnt";
    int flags = 0;
    struct mfs_args args{};
    size_t len = sizeof(struct mfs_args);
    kauth_cred_t cred = nullptr;
    int error = -1;
    bool returned = false;
    struct lwp* thread = nullptr;
};

void run_mount(void* arg) {
    auto* c = static_cast<mount_call*>(arg);
    curlwp->l_cred = c->cred;
    register_t retval = 0;
    c->error = do_sys_mount(curlwp, nullptr, "mfs", c->path, c->flags, &c->args, UIO_SYSSPACE, c->len, &retval);
    c->returned = true;
}

struct mount* mount_on(const char* path) {
    struct mount* found = nullptr;
    mutex_enter(&mountlist_lock);
    for (struct mount* m = mountlist.tqh_first; m != nullptr; m = m->mnt_list.tqe_next)
        if (strcmp(m->mnt_stat.f_mntonname, path) == 0 && strcmp(m->mnt_stat.f_fstypename, "mfs") == 0) found = m;
    mutex_exit(&mountlist_lock);
    return found;
}

int unmount(struct mount* mp, int flags = 0) {
    atomic_inc_uint(reinterpret_cast<volatile unsigned*>(&mp->mnt_refcnt));
    const int error = dounmount(mp, flags, curlwp);
    if (error != 0) vfs_destroy(mp);
    return error;
}

// The module, once per program (the environment attaches ffs).
void attach_mfs() {
    static bool attached;
    if (attached) return;
    attached = true;
    ASSERT_EQ(modinfo_mfs.mi_modcmd(MODULE_CMD_INIT, nullptr), 0);
}

class MfsTest : public ::testing::Test {
protected:
    void SetUp() override {
        e_ = std::make_unique<ffs_test::env>();
        attach_mfs();
        ASSERT_TRUE(ffs_test::read_file(ffs_test::image("ufs1"), &image_)) << "the ufs1 test image is not built";
        ASSERT_GT(image_.size(), 65536u + 8192u);
    }

    // Starts the mount call over image (the fixture's by default) and lets
    // it run until it waits as the server, or returns.
    void start(mount_call* c, std::vector<uint8_t>* image = nullptr, int32_t size = -1) {
        if (image == nullptr) image = &image_;
        if (c->args.fspec == nullptr) c->args.fspec = const_cast<char*>("mfs:test");
        c->args.base = image->data();
        c->args.size = size >= 0 ? size : static_cast<int32_t>(image->size());
        c->cred = curlwp->l_cred;
        c->thread = host::thread_start("mfsserver", run_mount, c, 100);
        host::run_ready();
    }

    // Unmounts what c mounted and lets its call come back.
    void stop(mount_call* c) {
        struct mount* mp = mount_on(c->path);
        ASSERT_NE(mp, nullptr);
        ASSERT_EQ(unmount(mp), 0);
        host::run_ready();
        EXPECT_TRUE(c->returned);
        EXPECT_EQ(c->error, 0);
    }

    std::unique_ptr<ffs_test::env> e_;
    std::vector<uint8_t> image_;
};

TEST_F(MfsTest, ShortOrMissingRecordIsRefused) {
    struct {
        const char* what;
        size_t len;
        bool data;
    } const cases[] = {
        {"one byte short", sizeof(struct mfs_args) - 1, true},
        {"no record", sizeof(struct mfs_args), false},
    };
    for (const auto& c : cases) {
        struct mfs_args args{};
        args.base = image_.data();
        args.size = static_cast<int32_t>(image_.size());
        register_t retval = 0;
        EXPECT_EQ(do_sys_mount(curlwp, nullptr, "mfs", "/mnt", 0, c.data ? &args : nullptr, UIO_SYSSPACE, c.len,
                               &retval),
                  EINVAL)
            << c.what;
        EXPECT_EQ(mount_on("/mnt"), nullptr) << c.what;
    }
}

TEST_F(MfsTest, ServerStaysInTheMountCallUntilUnmounted) {
    mount_call c;
    start(&c);
    ASSERT_FALSE(c.returned) << "mount gave " << c.error;
    struct mount* mp = mount_on("/mnt");
    ASSERT_NE(mp, nullptr);
    // Files come from the image through the pseudo device.
    std::string data;
    EXPECT_EQ(e_->read("etc/motd", &data), 0);
    EXPECT_EQ(data, "Welcome to the fast file system.\n");
    stop(&c);
}

}  // namespace

namespace {

TEST_F(MfsTest, DevicesNumberedInOrderOfCreationOnMajor255) {
    const int first = mfs_minor;
    std::vector<uint8_t> second_image = image_;
    mount_call a, b;
    b.path = "/mnt1";
    start(&a);
    start(&b, &second_image);
    ASSERT_FALSE(a.returned || b.returned) << a.error << " " << b.error;
    struct mount* ma = mount_on("/mnt");
    struct mount* mb = mount_on("/mnt1");
    ASSERT_NE(ma, nullptr);
    ASSERT_NE(mb, nullptr);
    EXPECT_EQ(VFSTOUFS(ma)->ms_dev, mfs_makedev(first));
    EXPECT_EQ(VFSTOUFS(mb)->ms_dev, mfs_makedev(first + 1));
    if (first == 0) {
        EXPECT_EQ(VFSTOUFS(ma)->ms_dev, (255u << 8) | 0u);
        EXPECT_EQ(VFSTOUFS(mb)->ms_dev, (255u << 8) | 1u);
    }
    stop(&b);
    stop(&a);
}

TEST(MfsDevice, NumbersSpreadTheMinorAndMissTheSwitch) {
    struct {
        int minor;
        uint64_t dev;
    } const cases[] = {
        {0, 0xff00}, {1, 0xff01}, {255, 0xffff}, {256, (1u << 20) | 0xff00}, {0x1234, (0x12u << 20) | 0xff34},
    };
    for (const auto& c : cases) EXPECT_EQ(mfs_makedev(c.minor), c.dev) << c.minor;
    // No driver of the switch answers to the pseudo devices' major.
    EXPECT_EQ(bdevsw_lookup(mfs_makedev(0)), nullptr);
    for (int i = 0; i < max_devsw_convs; i++)
        if (devsw_conv[i].d_name != nullptr) {
            EXPECT_NE(devsw_conv[i].d_bmajor, MFS_MAJOR) << devsw_conv[i].d_name;
        }
}

TEST_F(MfsTest, StatisticsAndArgumentsNameTheMemoryFileSystem) {
    mount_call c;
    start(&c);
    struct mount* mp = mount_on("/mnt");
    ASSERT_NE(mp, nullptr);
    struct statvfs sb{};
    ASSERT_EQ(VFS_STATVFS(mp, &sb), 0);
    EXPECT_STREQ(sb.f_fstypename, "mfs");
    EXPECT_EQ(sb.f_bsize, 4096u);
    EXPECT_STREQ(mp->mnt_stat.f_fstypename, "mfs");
    EXPECT_STREQ(mp->mnt_stat.f_mntfromname, "mfs:test");
    EXPECT_STREQ(VFSTOUFS(mp)->ms_fs->fs_fsmnt, "/mnt");

    struct mfs_args got;
    memset(&got, 0xA5, sizeof got);
    register_t retval = 0;
    ASSERT_EQ(do_sys_mount(curlwp, nullptr, nullptr, "/mnt", MNT_GETARGS, &got, UIO_SYSSPACE, sizeof got, &retval),
              0);
    EXPECT_EQ(retval, static_cast<register_t>(sizeof got));
    EXPECT_EQ(got.fspec, nullptr);
    EXPECT_EQ(got.base, image_.data());
    EXPECT_EQ(got.size, static_cast<int32_t>(image_.size()));
    for (uint8_t b : got.mfs_export) EXPECT_EQ(b, 0);
    stop(&c);
}

// One transfer straight through mfs_doio over a 4 KiB image with guard
// bytes behind it.
TEST(MfsDoio, TransfersOutsideTheImageAreIoErrors) {
    ffs_test::env e;
    constexpr int32_t kSize = 4096;
    struct {
        const char* what;
        bool read;
        int64_t blkno;
        int count;
        int32_t size;
        int error;
    } const cases[] = {
        {"read inside", true, 2, 1024, kSize, 0},
        {"write up to the end", false, 6, 1024, kSize, 0},
        {"write one sector past", false, 7, 1024, kSize, EIO},
        {"read past", true, 8, 512, kSize, EIO},
        {"negative block", true, -1, 512, kSize, EIO},
        {"huge block", false, int64_t{1} << 40, 512, kSize, EIO},
        {"negative size", true, 0, 512, -1, EIO},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> image(kSize + 1024, 0x11);
        std::vector<uint8_t> data(static_cast<size_t>(c.count), 0x22);
        struct buf* bp = getiobuf(nullptr, true);
        bp->b_flags = c.read ? B_READ : 0;
        bp->b_blkno = c.blkno;
        bp->b_bcount = c.count;
        bp->b_data = data.data();
        bp->b_error = 0;
        bp->b_resid = -1;
        mfs_doio(bp, image.data(), c.size);
        EXPECT_EQ(biowait(bp), c.error) << c.what;
        EXPECT_EQ(bp->b_resid, c.error != 0 ? c.count : 0) << c.what;
        putiobuf(bp);
        for (size_t i = kSize; i < image.size(); i++) ASSERT_EQ(image[i], 0x11) << c.what << " wrote past the image";
        // What moved, and only when the transfer was allowed.
        const uint8_t expect = c.error == 0 && c.read ? 0x11 : 0x22;
        EXPECT_EQ(data[0], expect) << c.what;
        if (c.error == 0 && !c.read) {
            EXPECT_EQ(image[static_cast<size_t>(c.blkno) * 512], 0x22) << c.what;
        }
    }
}

// Mounts that fail come back at once: no server is left waiting, no
// pseudo device is left, and nothing past the region is touched.
TEST_F(MfsTest, RefusedImagesEndTheCallAtOnce) {
    // A name the kernel cannot read fails after the file system was
    // mounted on the device: it must come down again.
    char* const unreadable = reinterpret_cast<char*>(16);
    struct {
        const char* what;
        bool zero;
        bool half;
        char* fspec;
        int error;
    } const cases[] = {
        {"no file system", true, false, nullptr, EINVAL},
        {"region shorter than its file system", false, true, nullptr, EIO},
        {"name not readable", false, false, unreadable, EFAULT},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> image = c.zero ? std::vector<uint8_t>(image_.size(), 0) : image_;
        const std::vector<uint8_t> before = image;
        const int minor = mfs_minor;
        mount_call m;
        m.args.fspec = c.fspec;
        start(&m, &image, c.half ? static_cast<int32_t>(image.size() / 2) : -1);
        EXPECT_TRUE(m.returned) << c.what;
        EXPECT_EQ(m.error, c.error) << c.what;
        EXPECT_EQ(mount_on("/mnt"), nullptr) << c.what;
        // The pseudo device went with its state.
        struct vnode* left = nullptr;
        EXPECT_NE(spec_node_lookup_by_dev(VBLK, mfs_makedev(minor), &left), 0) << c.what;
        if (left != nullptr) vrele(left);
        EXPECT_TRUE(std::equal(image.begin() + static_cast<long>(image.size() / 2), image.end(),
                               before.begin() + static_cast<long>(image.size() / 2)))
            << c.what;
    }
}

TEST_F(MfsTest, WrittenImagePassesTheCheckerAndMountsAgain) {
    mount_call c;
    start(&c);
    ASSERT_EQ(e_->create("hello.txt", std::string(10000, 'h')), 0);
    ASSERT_EQ(e_->write("etc/motd", 0, "Changed"), 0);
    stop(&c);

    ffs_test::env checker(1);
    checker.load_bytes(image_);
    const int status = checker.check();
    ASSERT_NE(status, -1) << "the checker cannot run";
    EXPECT_EQ(status, 0) << checker.check_output;

    mount_call again;
    start(&again);
    std::string data;
    ASSERT_EQ(e_->read("hello.txt", &data), 0);
    EXPECT_EQ(data, std::string(10000, 'h'));
    ASSERT_EQ(e_->read("etc/motd", &data), 0);
    EXPECT_EQ(data.substr(0, 8), "Changed ");
    stop(&again);
}

TEST_F(MfsTest, UpdateDowngradesAndUpgrades) {
    mount_call c;
    start(&c);
    struct mount* mp = mount_on("/mnt");
    ASSERT_NE(mp, nullptr);
    struct mfs_args args{};
    args.fspec = const_cast<char*>("mfs:test");
    register_t retval = 0;
    ASSERT_EQ(do_sys_mount(curlwp, nullptr, nullptr, "/mnt", MNT_UPDATE | MNT_RDONLY, &args, UIO_SYSSPACE,
                           sizeof args, &retval),
              0);
    EXPECT_EQ(VFSTOUFS(mp)->ms_fs->fs_ronly, 1);
    EXPECT_NE(e_->create("ro.txt", "x"), 0);
    // Without a name the update does its work and still answers EINVAL.
    struct mfs_args noname{};
    EXPECT_EQ(do_sys_mount(curlwp, nullptr, nullptr, "/mnt", MNT_UPDATE, &noname, UIO_SYSSPACE, sizeof noname,
                           &retval),
              EINVAL);
    EXPECT_EQ(VFSTOUFS(mp)->ms_fs->fs_ronly, 0);
    ASSERT_EQ(do_sys_mount(curlwp, nullptr, nullptr, "/mnt", MNT_UPDATE, &args, UIO_SYSSPACE, sizeof args, &retval),
              0);
    EXPECT_EQ(e_->create("rw.txt", "x"), 0);
    stop(&c);
}

}  // namespace

namespace {

// The board's early code offers the miniroot once; what is not a UFS1
// image at 8192 with a sound block size is no miniroot.  One call per
// process may succeed: the table's refusals all come first.
TEST_F(MfsTest, MinirootIsRecordedOnceAndOnlyForTheFirstLayout) {
    const struct fs* good = reinterpret_cast<const struct fs*>(image_.data() + SBLOCK_UFS1);
    ASSERT_EQ(good->fs_magic, static_cast<uint32_t>(FS_UFS1_MAGIC));
    struct {
        const char* what;
        uint32_t magic;
        int32_t bsize;
    } const refused[] = {
        {"second layout's magic", FS_UFS2_MAGIC, 8192},
        {"block size below 1376", FS_UFS1_MAGIC, 1024},
        {"block size above 65536", FS_UFS1_MAGIC, 131072},
    };
    for (const auto& c : refused) {
        std::vector<uint8_t> copy = image_;
        auto* fs = reinterpret_cast<struct fs*>(copy.data() + SBLOCK_UFS1);
        fs->fs_magic = c.magic;
        fs->fs_bsize = c.bsize;
        // Each refusal is a first call of its own.
        EXPECT_EXIT(
            {
                if (mfs_initminiroot(copy.data()) != 0) _exit(1);
                _exit(mfs_rootbase == nullptr ? 0 : 2);
            },
            ::testing::ExitedWithCode(0), "")
            << c.what;
    }
    const int32_t want = static_cast<int32_t>(good->fs_size) * good->fs_fsize;
    EXPECT_EQ(mfs_initminiroot(image_.data()), want);
    EXPECT_EQ(mfs_rootbase, image_.data());
    EXPECT_EQ(mfs_rootsize, want);
    EXPECT_STREQ(rootfstype, "mfs");
    EXPECT_EQ(rootdev, mfs_makedev(0));
    try {
        (void)mfs_initminiroot(image_.data());
        ADD_FAILURE() << "a second call went through";
    } catch (const host::kernel_panic& p) {
        EXPECT_NE(std::string(p.what()).find("mfs_initminiroot() called more than once"), std::string::npos)
            << p.what();
    }
}

}  // namespace

namespace {

// vfs.mfs (3.3) is vfs.ffs (3.1) under another number: a read through it
// reaches the fast file system's variables.
TEST_F(MfsTest, SysctlNodeAliasesTheFastFileSystems) {
    const int saved = ffs_log_changeopt;
    for (int v : {1, 0}) {
        ffs_log_changeopt = v;
        int name[] = {3, 3, 5};
        int got = -1;
        size_t len = sizeof got;
        ASSERT_EQ(old_sysctl(name, 3, &got, &len, nullptr, 0, curlwp), 0);
        EXPECT_EQ(len, sizeof got);
        EXPECT_EQ(got, v);
    }
    ffs_log_changeopt = saved;
}

}  // namespace

namespace {

uint64_t hook_saw_rdev;
int failing_root() {
    hook_saw_rdev = rootvp != nullptr && rootvp->v_type == VBLK ? rootvp->v_specnode->sp_rdev : 0;
    return EIO;
}

// A root in memory is mounted through the board's hook on a vnode of
// rootdev, with no root device found or opened; a failure gives the
// vnode back and names no root type.
TEST_F(MfsTest, MemoryRootHookGetsTheRootVnodeAndAFailureReleasesIt) {
    const uint64_t saved_dev = rootdev;
    rootdev = mfs_makedev(7);
    mountroot = failing_root;
    (void)ffs_test::console();
    EXPECT_EQ(vfs_mountroot(), EIO);
    mountroot = nullptr;
    rootdev = saved_dev;
    EXPECT_EQ(hook_saw_rdev, mfs_makedev(7));
    EXPECT_EQ(rootvp, nullptr);
    EXPECT_EQ(ffs_test::console().find("root file system type"), std::string::npos);
}

}  // namespace

namespace {

// The miniroot's device (no server) copies kernel memory directly, and
// only inside the image.
TEST(MfsMiniroot, StrategyCopiesInsideTheImageOnly) {
    ffs_test::env e;
    attach_mfs();
    constexpr int32_t kSize = 8192;
    std::vector<uint8_t> image(kSize + 512, 0x33);
    struct vnode* vp = nullptr;
    ASSERT_EQ(getnewvnode(VT_MFS, nullptr, mfs_vnodeop_p, nullptr, &vp), 0);
    vp->v_type = VBLK;
    struct mfs_device_state* mfsp = mfs_state_new(vp, image.data(), kSize, nullptr, "mfs");
    vp->v_data = mfsp;
    struct {
        const char* what;
        bool read;
        int64_t blkno;
        int count;
        int error;
    } const cases[] = {
        {"read the last sector", true, 15, 512, 0},
        {"write the first block", false, 0, 4096, 0},
        {"read past the end", true, 15, 1024, EIO},
        {"write past the end", false, 16, 512, EIO},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> data(static_cast<size_t>(c.count), 0x44);
        struct buf* bp = getiobuf(nullptr, true);
        bp->b_flags = c.read ? B_READ : 0;
        bp->b_blkno = c.blkno;
        bp->b_bcount = c.count;
        bp->b_data = data.data();
        bp->b_error = 0;
        EXPECT_EQ(VOP_STRATEGY(vp, bp), 0) << c.what;
        EXPECT_EQ(biowait(bp), c.error) << c.what;
        putiobuf(bp);
        EXPECT_EQ(data[0], c.error == 0 && c.read ? 0x33 : 0x44) << c.what;
        EXPECT_EQ(image[kSize], 0x33) << c.what << " wrote past the image";
    }
    EXPECT_EQ(image[0], 0x44);
    vp->v_data = nullptr;
    mfs_state_release(mfsp);
    vp->v_type = VNON;
    ungetnewvnode(vp);
}

}  // namespace
