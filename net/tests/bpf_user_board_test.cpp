// The capture device from a user program on the board
// (tests/user/bpf_calls.c), as the superuser and then (for the peers
// node's refusal) as the ordinary test user, on the test image's Ethernet
// interfaces (cloner "etest", net/tests/if_etest.cpp): the capture-hook
// switch and the device's module started as start-up starts them, the
// device node made here in a scratch directory, and the numbers of the
// net.bpf nodes handed to the program, which makes them by name.

#include "kern/tests/sysctl_test_support.h"
#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "net/bpfdesc.h"
#include "net/tests/bpf_board_setup.h"
#include "net/if.h"
#include "net/tests/socket_setup.h"
#include "sys/conf.h"
#include "sys/socketvar.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/uio.h"

extern "C" const char user_bpf_calls_elf[];
extern "C" const char user_bpf_calls_elf_end[];
void if_etest_attach(void);

namespace {

// The interface layer as start-up's steps 56 and 81 leave it, once (the
// test image's tests run before both).
void interfaces_ready() {
    if (if_pfil == nullptr) ifinit1();
    if (ifioctl == nullptr) ifinit();
}

}  // namespace

KTEST_AT(user, bpf_calls, KTEST_POINT_ROOT) {
    socket_test_setup();
    interfaces_ready();
    bpf_ready();
    KT_ASSERT_TRUE(bpf_ops == &bpf_ops_kernel);
    if_etest_attach();
    const int net_path[] = {4};
    const int net_bpf = sysctl_test::child_number(net_path, 1, "bpf");
    KT_ASSERT_TRUE(net_bpf >= 0);
    const int bpf_path[] = {4, net_bpf};
    const int maxbufsize = sysctl_test::child_number(bpf_path, 2, "maxbufsize");
    const int peers = sysctl_test::child_number(bpf_path, 2, "peers");
    KT_ASSERT_TRUE(maxbufsize >= 0 && peers >= 0);
    struct vnode* const saved = user_scratch_enter("/bpf");
    KT_ASSERT_TRUE(saved != nullptr);
    KT_ASSERT_EQ(bpf_make_node("/bpf/bpf", 0666), 0);
    char a1[12], a2[12], a3[12];
    snprintf(a1, sizeof a1, "%d", net_bpf);
    snprintf(a2, sizeof a2, "%d", maxbufsize);
    snprintf(a3, sizeof a3, "%d", peers);
    const char* const argv[] = {"bpf_calls", a1, a2, a3, nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    KT_EXPECT_EQ(user_launch_as(user_bpf_calls_elf, (size_t)(user_bpf_calls_elf_end - user_bpf_calls_elf), argv, envp,
                                0, &r),
                 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
    // And as the ordinary test user, whom net.bpf.peers refuses.
    const char* const argv_user[] = {"bpf_calls", a1, a2, a3, "user", nullptr};
    struct user_result ru;
    KT_EXPECT_EQ(user_launch(user_bpf_calls_elf, (size_t)(user_bpf_calls_elf_end - user_bpf_calls_elf), argv_user,
                             envp, &ru),
                 0);
    KT_EXPECT_TRUE(ru.reported);
    KT_EXPECT_EQ(ru.failures, 0);
    // Everything the programs opened is closed: no descriptor is left.
    KT_EXPECT_TRUE(bpf_list.lh_first == nullptr);
    KT_EXPECT_TRUE(ifunit("etest0") == nullptr);
    KT_EXPECT_EQ(do_sys_unlink("/bpf/bpf", UIO_SYSSPACE), 0);
    user_scratch_leave(saved);
}
