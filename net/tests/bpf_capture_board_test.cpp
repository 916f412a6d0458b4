// The capture device over the test interface "etest0": the user program
// tests/user/bpf_capture.c writes the frame corpus with feedback and prints
// what two readers capture, which tests/peers/bpf_board_check.py reads back
// on the host against the kernel's filter built there and tshark.

#include "kern/tests/user_launch.h"
#include "net/bpfdesc.h"
#include "net/tests/bpf_board_setup.h"
#include "net/if.h"
#include "net/tests/socket_setup.h"
#include "sys/conf.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/uio.h"

extern "C" const char user_bpf_capture_elf[];
extern "C" const char user_bpf_capture_elf_end[];
void if_etest_attach(void);

KTEST_AT(bpf_capture_peer, written_frames_reach_the_readers_once, KTEST_POINT_ROOT) {
    socket_test_setup();
    bpf_ready();
    KT_ASSERT_TRUE(bpf_ops == &bpf_ops_kernel);
    if_etest_attach();
    KT_ASSERT_EQ(if_clone_create("etest0"), 0);
    struct ifnet* ifp = ifunit("etest0");
    KT_ASSERT_TRUE(ifp != nullptr);
    KT_EXPECT_EQ(if_flags_set(ifp, static_cast<short>(ifp->if_flags | IFF_UP)), 0);

    struct vnode* const saved = user_scratch_enter("/bpfpeer");
    KT_ASSERT_TRUE(saved != nullptr);
    KT_EXPECT_EQ(bpf_make_node("/bpfpeer/bpf", 0600), 0);
    static const char* const argv[] = {"bpf_capture", "/bpfpeer/bpf", "etest0", nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    KT_EXPECT_EQ(user_launch_as(user_bpf_capture_elf, (size_t)(user_bpf_capture_elf_end - user_bpf_capture_elf), argv,
                                envp, 0, &r),
                 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
    KT_EXPECT_EQ(do_sys_unlink("/bpfpeer/bpf", UIO_SYSSPACE), 0);
    user_scratch_leave(saved);
    KT_EXPECT_EQ(if_clone_destroy("etest0"), 0);
}
