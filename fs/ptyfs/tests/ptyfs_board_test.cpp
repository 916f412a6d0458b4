// ptyfs on the board, on /dev/pts of the tmpfs root: the user program
// (tests/user/ptyfs_calls.c) mounts it, takes a pair as an ordinary user
// and sees its slave there, then unmounts it; here, the multiplexer has
// its earlier handler back afterwards.

#include "fs/ptyfs/ptyfs.h"
#include "kern/kern_module_standin.h"
#include "kern/tests/pty_board_support.h"
#include "kern/tests/user_launch.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/tty.h"

extern "C" const char user_ptyfs_calls_elf[];
extern "C" const char user_ptyfs_calls_elf_end[];

namespace {

// The test image attaches no file-system modules by itself.
bool ptyfs_loaded() {
    struct vfsops* ops = vfs_getopsbyname("ptyfs");
    if (ops == nullptr) {
        if (modinfo_ptyfs.mi_modcmd(MODULE_CMD_INIT, nullptr) != 0) return false;
        ops = vfs_getopsbyname("ptyfs");
    }
    if (ops != nullptr) vfs_delref(ops);
    return ops != nullptr;
}

int run_program(const char* what) {
    const char* const argv[] = {"ptyfs_calls", what, nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    const int error = user_launch_as(user_ptyfs_calls_elf, (size_t)(user_ptyfs_calls_elf_end - user_ptyfs_calls_elf),
                                     argv, envp, 0, &r);
    return error != 0 ? error : !r.reported || r.failures != 0 ? EIO : 0;
}

struct ptm_pty* rows_saved_ptm;

}  // namespace

// The pty rows over slaves of a ptyfs on /dev/pts (the rows runner's boot
// word "ptyfs"): mounted before the rows, the multiplexer's handler then
// ptyfs's; unmounted after, the earlier handler back.
bool ptyfs_rows_up() {
    rows_saved_ptm = ptm;
    return ptyfs_loaded() && run_program("mount") == 0 && ptm == &ptm_ptyfspty;
}

bool ptyfs_rows_down() { return run_program("unmount") == 0 && ptm == rows_saved_ptm; }

KTEST_AT(ptyfs, slaves_on_dev_pts, KTEST_POINT_ROOT) {
    ktest_root_owns_nodes root;
    KT_ASSERT_EQ(ktest_pty_ready(), 0);
    KT_ASSERT_TRUE(ptyfs_loaded());
    struct ptm_pty* const before = ptm;
    KT_EXPECT_NE(before, &ptm_ptyfspty);
    static const char* const argv[] = {"ptyfs_calls", nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    KT_ASSERT_EQ(user_launch_as(user_ptyfs_calls_elf, (size_t)(user_ptyfs_calls_elf_end - user_ptyfs_calls_elf),
                                argv, envp, 0, &r),
                 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
    KT_EXPECT_EQ(ptm, before);
}
