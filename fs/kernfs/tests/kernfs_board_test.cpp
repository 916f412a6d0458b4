// kernfs and fdesc on the board, mounted through the mount call on the
// tmpfs root, with a user program (tests/user/kernfs_calls.c) as an
// ordinary user and as root: the host name against kern.hostname, the
// message buffer against a line printed on the console, and the
// descriptor listing, duplicate opens and link texts.

#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/msgbuf.h"
#include "sys/mount.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "ufs/tests/ffs_board_support.h"

#include "arch/arm/tests/user_window.h"
#include "kern/kern_module_standin.h"

extern "C" const char user_kernfs_calls_elf[];
extern "C" const char user_kernfs_calls_elf_end[];

namespace {

struct alignas(4096) user_page {
    char type[16];
    char path[32];
};
user_page upage;

// The test image attaches no file-system modules by itself.
void load(const char* name, const modinfo_t& mi) {
    if (vfs_getopsbyname(name) == nullptr)
        KT_ASSERT_EQ(mi.mi_modcmd(MODULE_CMD_INIT, nullptr), 0);
    else
        vfs_delref(vfs_getopsbyname(name));
}

int mount_at(const char* type, const char* path, struct mount** mpp) {
    *mpp = nullptr;
    const int made = do_sys_mkdir(path, 0755, UIO_SYSSPACE);
    if (made != 0 && made != EEXIST) return made;
    {
        ktest_user::user_window w(&upage);
        strlcpy(upage.type, type, sizeof upage.type);
        strlcpy(upage.path, path, sizeof upage.path);
        register_t retval = 0;
        const int error = do_sys_mount(curlwp, nullptr, upage.type, upage.path, 0, nullptr, UIO_SYSSPACE, 0, &retval);
        if (error != 0) return error;
    }
    mutex_enter(&mountlist_lock);
    for (struct mount* m = mountlist.tqh_first; m != nullptr; m = m->mnt_list.tqe_next)
        if (strcmp(m->mnt_stat.f_mntonname, path) == 0) *mpp = m;
    mutex_exit(&mountlist_lock);
    return *mpp != nullptr ? 0 : ENOENT;
}

int run(const char* who, const char* marker, bool root) {
    const char* const argv[] = {"kernfs_calls", who, "/kern", "/fdtest", marker, nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    const size_t size = static_cast<size_t>(user_kernfs_calls_elf_end - user_kernfs_calls_elf);
    const int launched = root ? user_launch_as(user_kernfs_calls_elf, size, argv, envp, 0, &r)
                              : user_launch(user_kernfs_calls_elf, size, argv, envp, &r);
    if (launched != 0) return launched;
    if (!r.reported || r.nenosys != 0) return EIO;
    return r.failures;
}

}  // namespace

KTEST_AT(kernfs, user_rows, KTEST_POINT_ROOT) {
    load("kernfs", modinfo_kernfs);
    load("fdesc", modinfo_fdesc);
    struct mount* kmp = nullptr;
    struct mount* fmp = nullptr;
    KT_ASSERT_EQ(mount_at("kernfs", "/kern", &kmp), 0);
    KT_ASSERT_EQ(mount_at("fdesc", "/fdtest", &fmp), 0);
    KT_EXPECT_STREQ(kmp->mnt_stat.f_fstypename, "kernfs");
    KT_EXPECT_STREQ(fmp->mnt_stat.f_mntfromname, "fdesc");

    // The test points come before start-up adopts a message buffer: one of
    // the test's own, and a line on the console that the programs must
    // find in it through /kern/msgbuf.
    struct msgbuf* const saved_p = msgbufp;
    const int saved_enabled = msgbufenabled, saved_mapped = msgbufmapped;
    alignas(8) static char area[8192];
    memset(area, 0, sizeof area);
    initmsgbuf(area, sizeof area);
    char marker[48];
    (void)snprintf(marker, sizeof marker, "kernfs marker %p", static_cast<void*>(kmp));
    kern::printf("%s\n", marker);

    KT_EXPECT_EQ(run("user", marker, false), 0);
    KT_EXPECT_EQ(run("root", marker, true), 0);
    msgbufp = saved_p;
    msgbufenabled = saved_enabled;
    msgbufmapped = saved_mapped;

    KT_EXPECT_EQ(ffs_board::unmount_ffs(fmp), 0);
    KT_EXPECT_EQ(ffs_board::unmount_ffs(kmp), 0);
}
