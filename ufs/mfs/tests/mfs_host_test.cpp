// The memory file system on the host: a builder image held in the test's
// own memory (the "user" image), mounted on /mnt through the mount call by
// a thread that then stays in the kernel as the server, with the real
// fast file system, buffer cache and vnode layer (ufs/tests/ffs_host_env.h)
// beneath.  Every host thread belongs to one process, so the server copies
// each request itself at once; the queue to another process's server is
// the board's to show.

#include <gtest/gtest.h>

#include <string.h>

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
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"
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

class MfsTest : public ::testing::Test {
protected:
    void SetUp() override {
        e_ = std::make_unique<ffs_test::env>();
        static bool attached;
        if (!attached) {
            attached = true;
            ASSERT_EQ(modinfo_mfs.mi_modcmd(MODULE_CMD_INIT, nullptr), 0);
        }
        ASSERT_TRUE(ffs_test::read_file(ffs_test::image("ufs1"), &image_)) << "the ufs1 test image is not built";
        ASSERT_GT(image_.size(), 65536u + 8192u);
    }

    // Starts the mount call over image (the fixture's by default) and lets
    // it run until it waits as the server, or returns.
    void start(mount_call* c, std::vector<uint8_t>* image = nullptr, int32_t size = -1) {
        if (image == nullptr) image = &image_;
        c->args.fspec = const_cast<char*>("mfs:test");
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
