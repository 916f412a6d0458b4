// The crypto device from a user program on the board
// (tests/user/cryptodev_calls.c): the software driver and the device
// attached as start-up attaches them, kern.cryptodevallowsoft at 0 so that
// sessions may use the software driver, the device node made here in a
// scratch directory, and the number of kern.usercrypto handed to the
// program, which runs as the superuser and turns it off and on again.  The "crand" lines the
// program prints are recomputed on the host
// (opencrypto/tests/cryptodev_board_check.py).

#include "kern/tests/sysctl_test_support.h"
#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "opencrypto/cryptodev_internal.h"
#include "sys/conf.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/namei.h"
#include "sys/vnode.h"

extern "C" const char user_cryptodev_calls_elf[];
extern "C" const char user_cryptodev_calls_elf_end[];

KTEST_AT(user, cryptodev_calls, KTEST_POINT_ROOT) {
    if (swcr_id < 0) swcryptoattach(1);
    cryptoattach(1);
    const int kern_path[] = {1};
    const int usercrypto = sysctl_test::child_number(kern_path, 1, "usercrypto");
    KT_ASSERT_TRUE(usercrypto >= 0);
    struct vnode* const saved = user_scratch_enter("/crypto");
    KT_ASSERT_TRUE(saved != nullptr);
    register_t rv[2];
    KT_ASSERT_EQ(do_sys_mknod(curlwp, "/crypto/crypto", 0x2000 | 0666, devsw_dev(160, 0), rv, UIO_SYSSPACE), 0);
    const int allowsoft = crypto_devallowsoft;
    crypto_devallowsoft = 0;
    char a1[12];
    snprintf(a1, sizeof a1, "%d", usercrypto);
    const char* const argv[] = {"cryptodev_calls", a1, "20270101", nullptr};
    static const char* const envp[] = {nullptr};
    const unsigned files = user_files_in_use();
    struct user_result r;
    KT_EXPECT_EQ(user_launch_as(user_cryptodev_calls_elf,
                                (size_t)(user_cryptodev_calls_elf_end - user_cryptodev_calls_elf), argv, envp, 0, &r),
                 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
    KT_EXPECT_EQ(crypto_usercrypto, 1);
    // Every descriptor the program opened is closed.
    KT_EXPECT_EQ(user_files_in_use(), files);
    crypto_devallowsoft = allowsoft;
    KT_EXPECT_EQ(do_sys_unlink("/crypto/crypto", UIO_SYSSPACE), 0);
    user_scratch_leave(saved);
}

namespace {

// The program with argv, as uid, with the device node made for it in a
// scratch directory and sessions let through to the software driver.
int launch_with_node(const char* dir, const char* const* argv, uid_t uid, struct user_result* r) {
    if (swcr_id < 0) swcryptoattach(1);
    cryptoattach(1);
    struct vnode* const saved = user_scratch_enter(dir);
    if (saved == nullptr) return ENOENT;
    char node[64];
    snprintf(node, sizeof node, "%s/crypto", dir);
    register_t rv[2];
    int error = do_sys_mknod(curlwp, node, 0x2000 | 0666, devsw_dev(160, 0), rv, UIO_SYSSPACE);
    // Readable and writable by an ordinary user, whatever the mask.
    struct vnode* vp = nullptr;
    if (error == 0 && (error = namei_simple_kernel(node, NSM_NOFOLLOW_NOEMULROOT, &vp)) == 0) {
        error = change_mode(vp, 0666, curlwp);
        vrele(vp);
    }
    if (error == 0) {
        const int allowsoft = crypto_devallowsoft;
        crypto_devallowsoft = 0;
        static const char* const envp[] = {nullptr};
        error = user_launch_as(user_cryptodev_calls_elf,
                               (size_t)(user_cryptodev_calls_elf_end - user_cryptodev_calls_elf), argv, envp, uid, r);
        crypto_devallowsoft = allowsoft;
        const int unlinked = do_sys_unlink(node, UIO_SYSSPACE);
        if (error == 0) error = unlinked;
    }
    user_scratch_leave(saved);
    return error;
}

}  // namespace

// An ordinary user floods the device (tests/user/cryptodev_calls.c
// "flood"): a list of 1024 requests of the longest data, two lists left
// uncollected, sessions on clone after clone, failing copy-ins, while a
// heartbeat process beats; every bound answers at once and closing gives
// everything back.
KTEST_AT(user, cryptodev_flood, KTEST_POINT_ROOT) {
    const char* const argv[] = {"cryptodev_calls", "flood", nullptr};
    const unsigned files = user_files_in_use();
    struct user_result r;
    KT_EXPECT_EQ(launch_with_node("/crypto-flood", argv, 1000, &r), 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(user_files_in_use(), files);
    mutex_enter(&crypto_mtx);
    KT_EXPECT_EQ(cryptodev_held, 0u);
    KT_EXPECT_EQ(cryptodev_nsessions, 0u);
    mutex_exit(&crypto_mtx);
}

// A 4 KiB AES-128-CBC request through the software driver, 20 times
// (tests/user/cryptodev_calls.c "bench"), profiled from its SWI to the
// return by tools/bench-kernel.sh.  A benchmark: it runs only when
// selected by name.
KTEST_AT(bench, cryptodev_op, KTEST_POINT_ROOT) {
    const char* const argv[] = {"cryptodev_calls", "bench", nullptr};
    struct user_result r;
    KT_EXPECT_EQ(launch_with_node("/crypto-bench", argv, 0, &r), 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
}
