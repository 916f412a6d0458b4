// The capture device over the test interface "etest0": the user program
// tests/user/bpf_capture.c writes the frame corpus with feedback and prints
// what two readers capture, which tests/peers/bpf_board_check.py reads back
// on the host against the kernel's filter built there and tshark.

#include "kern/tests/kauth_test_support.h"
#include "kern/tests/ktest_vm_setup.h"
#include "kern/tests/user_launch.h"
#include "net/if.h"
#include "net/tests/socket_setup.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/syscallargs_vfs2.h"

extern "C" const char user_bpf_capture_elf[];
extern "C" const char user_bpf_capture_elf_end[];
void if_etest_attach(void);

KTEST_AT(bpf_capture_peer, written_frames_reach_the_readers_once, KTEST_POINT_ROOT) {
    socket_test_setup();
    if_etest_attach();
    user_dev_nodes();
    const int major = devsw_name2chr("bpf", nullptr, 0);
    KT_ASSERT_TRUE(major >= 0);
    {
        kauth_test::acting_as root(kauth_test::kRoot);
        register_t rv[2];
        const int e = do_sys_mknod(curlwp, "/dev/bpf", 0x2000 | 0600, devsw_dev(static_cast<uint32_t>(major), 0), rv,
                                   UIO_SYSSPACE);
        KT_ASSERT_TRUE(e == 0 || e == EEXIST);
    }
    KT_ASSERT_EQ(if_clone_create("etest0"), 0);
    struct ifnet* ifp = ifunit("etest0");
    KT_ASSERT_TRUE(ifp != nullptr);
    KT_ASSERT_EQ(if_flags_set(ifp, static_cast<short>(ifp->if_flags | IFF_UP)), 0);
    static const char* const argv[] = {"bpf_capture", "etest0", nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    KT_ASSERT_EQ(user_launch(user_bpf_capture_elf, (size_t)(user_bpf_capture_elf_end - user_bpf_capture_elf), argv,
                             envp, &r),
                 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
    KT_EXPECT_EQ(if_clone_destroy("etest0"), 0);
}
