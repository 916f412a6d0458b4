// Instruction cost of a process's status file beside a 512-byte tmpfs
// file, measured on the board by tools/bench-kernel.sh: open, read and
// close of each by path, through the same vnode calls.

#include "fs/procfs/procfs.h"
#include "fs/tmpfs/tests/tmpfs_test_nodes.h"
#include "kern/kern_module_standin.h"
#include "lib/libkern/libkern.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/systm.h"
#include "sys/vnode.h"

#include "arch/arm/tests/user_window.h"

namespace {

constexpr int kRounds = 200;
constexpr size_t kSmall = 512;

struct alignas(4096) user_page {
    char type[8];
    char path[16];
};
user_page upage;

char status_path[32];
unsigned char small_buf[kSmall];

// Open for reading, one read of up to 512 bytes, close; the bytes read
// or minus an error.
int open_read_close(const char* path) {
    struct vnode* vp = nullptr;
    int error = namei_simple_kernel(path, NSM_FOLLOW_NOEMULROOT, &vp);
    if (error != 0) return -error;
    kauth_cred_t cred = kauth_cred_get();
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    error = VOP_OPEN(vp, FREAD, cred);
    VOP_UNLOCK(vp);
    if (error != 0) {
        vrele(vp);
        return -error;
    }
    size_t resid = 0;
    error = vn_rdwr(UIO_READ, vp, small_buf, kSmall, 0, UIO_SYSSPACE, 0, cred, &resid, curlwp);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    (void)VOP_CLOSE(vp, FREAD, cred);
    vput(vp);
    return error != 0 ? -error : static_cast<int>(kSmall - resid);
}

}  // namespace

extern "C" __attribute__((noinline)) int bench_open_read_close_tmpfs512(void) {
    return open_read_close("/bptmp/f512");
}
extern "C" __attribute__((noinline)) int bench_open_read_close_procfs_status(void) {
    return open_read_close(status_path);
}

KTEST_AT(bench, procfs_status_beside_tmpfs, KTEST_POINT_ROOT) {
    if (vfs_getopsbyname("procfs") == nullptr) KT_ASSERT_EQ(modinfo_procfs.mi_modcmd(MODULE_CMD_INIT, nullptr), 0);
    else vfs_delref(vfs_getopsbyname("procfs"));
    struct vnode* dir = tmpfs_test::make(rootvnode, "bptmp", VDIR);
    struct vnode* mnt = tmpfs_test::make(rootvnode, "bproc", VDIR);
    KT_ASSERT_NE(dir, nullptr);
    KT_ASSERT_NE(mnt, nullptr);
    struct vnode* f = tmpfs_test::make(dir, "f512", VREG);
    KT_ASSERT_NE(f, nullptr);
    for (size_t i = 0; i < kSmall; i++) small_buf[i] = static_cast<unsigned char>('a' + i % 26);
    KT_ASSERT_EQ(vn_rdwr(UIO_WRITE, f, small_buf, kSmall, 0, UIO_SYSSPACE, 0, kauth_cred_get(), nullptr, curlwp), 0);

    struct procfs_args args = {PROCFS_ARGSVERSION, 0};
    {
        ktest_user::user_window w(&upage);
        strlcpy(upage.type, "procfs", sizeof upage.type);
        strlcpy(upage.path, "/bproc", sizeof upage.path);
        register_t retval = 0;
        KT_ASSERT_EQ(do_sys_mount(curlwp, nullptr, upage.type, upage.path, 0, &args, UIO_SYSSPACE, sizeof args,
                                  &retval),
                     0);
    }
    (void)kern::snprintf(status_path, sizeof status_path, "/bproc/%d/status",
                         static_cast<int>(curlwp->l_proc->p_pid));
    KT_ASSERT_EQ(bench_open_read_close_tmpfs512(), static_cast<int>(kSmall));  // fills the name cache
    KT_ASSERT_GT(bench_open_read_close_procfs_status(), 0);
    int bad = 0;
    for (int i = 0; i < kRounds; i++) {
        bad |= bench_open_read_close_tmpfs512() != static_cast<int>(kSmall);
        bad |= bench_open_read_close_procfs_status() <= 0;
    }
    KT_EXPECT_EQ(bad, 0);

    struct mount* mp = mnt->v_mountedhere;
    KT_ASSERT_NE(mp, nullptr);
    atomic_inc_uint(reinterpret_cast<volatile unsigned*>(&mp->mnt_refcnt));
    KT_EXPECT_EQ(dounmount(mp, 0, curlwp), 0);
    vrele(f);
    vrele(dir);
    vrele(mnt);
}
