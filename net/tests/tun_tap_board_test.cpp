// The tun and tap devices from a user program on the board
// (tests/user/tuntap_calls.c), as the superuser and as the ordinary test
// user under the production security model (started here when the test
// image has not): the pseudo-device attach and
// the net.link.tap node as start-up makes them, the device nodes made here
// in a scratch directory, and the number of net.link.tap handed to the
// program.

#include <machine/bootconfig.h>
#include <machine/cpu.h>

#include "kern/kern_rnd_internal.h"
#include "kern/tests/ktest_boot_word.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/running_clock.h"
#include "kern/tests/sysctl_test_support.h"
#include "kern/tests/user_launch.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "net/if.h"
#include "net/if_bridgevar.h"
#include "net/if_tap.h"
#include "net/if_tun.h"
#include "net/tests/socket_setup.h"
#include "netinet/tests/inet_loopback_setup.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/kauth.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/rnd.h"
#include "sys/socket.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/uio.h"

extern "C" const char user_tuntap_calls_elf[];
extern "C" const char user_tuntap_calls_elf_end[];
extern "C" const char user_tun_echo_elf[];
extern "C" const char user_tun_echo_elf_end[];
extern "C" const char user_tap_host_elf[];
extern "C" const char user_tap_host_elf_end[];

namespace {

constexpr uint32_t kTunMajor = 33;
constexpr uint32_t kTapMajor = 169;

void interfaces_ready() {
    if (if_pfil == nullptr) ifinit1();
    if (ifioctl == nullptr) ifinit();
    // The device tree as start-up's autoconfiguration leaves it.
    prop_test_init();
    config_init();
    int unit;
    if (if_clone_lookup("tun0", &unit) == nullptr) tunattach(1);
    if (if_clone_lookup("tap0", &unit) == nullptr) tapattach(1);
}

int make_node(const char* path, uint32_t major, uint32_t minor) {
    register_t rv[2];
    return do_sys_mknod(curlwp, path, 0x2000 | 0666, devsw_dev(major, minor), rv, UIO_SYSSPACE);
}

struct node {
    const char* path;
    uint32_t major, minor;
};
const node nodes[] = {
    {"/tt/tun0", kTunMajor, 0}, {"/tt/tun1", kTunMajor, 1}, {"/tt/tap", kTapMajor, TAP_CLONER},
    {"/tt/tap0", kTapMajor, 0}, {"/tt/tap1", kTapMajor, 1}, {"/tt/tap9", kTapMajor, 9},
};

}  // namespace

namespace {

// The machine configured with IRQs open as main's step does it, and tlp0
// up: the wire to Linux.
struct ifnet* wire_up() {
    {
        ktest_cpu::fixture f;
        prop_test_init();
        if (rnd_process == nullptr) rnd_init_softint();
        socket_test_setup();
        config_init();
        SetCPSR(I32_bit, 0);
        cpu_configure();
    }
    interfaces_ready();
    struct ifnet* ifp = ifunit("tlp0");
    if (ifp == nullptr) return nullptr;
    ktest_clock::running_clock clock;
    for (int i = 0; i < 1000 && config_pending > 0; i++) kpause("tuncfg", false, 1, nullptr);
    if (if_flags_set(ifp, static_cast<short>(ifp->if_flags | IFF_UP)) != 0) return nullptr;
    return ifp;
}

// A peer program as the superuser with its device node in a scratch
// directory.
void run_peer(const char* dir, const node& n, const char* elf, size_t size, const char* const* argv) {
    KT_ASSERT_EQ(inet_loopback_up(), 0);
    struct vnode* const saved = user_scratch_enter(dir);
    KT_ASSERT_TRUE(saved != nullptr);
    KT_ASSERT_EQ(make_node(n.path, n.major, n.minor), 0);
    static const char* const envp[] = {nullptr};
    struct user_result r;
    KT_EXPECT_EQ(user_launch_as(elf, size, argv, envp, 0, &r), 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
    KT_EXPECT_EQ(do_sys_unlink(n.path, UIO_SYSSPACE), 0);
    user_scratch_leave(saved);
}

}  // namespace

// Linux's ping across the board to tun0's far end (tests/net/tuntap_check.py
// --mode tun): tests/user/tun_echo.c on /tunpeer/tun0 answers the requests.
KTEST_AT(tuntap_peer, echo_over_tun, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("tun_peer")) return;
    KT_ASSERT_TRUE(wire_up() != nullptr);
    static const char* const argv[] = {"tun_echo", "tlp0", "5", nullptr};
    run_peer("/tunpeer", {"/tunpeer/tun0", kTunMajor, 0}, user_tun_echo_elf,
             (size_t)(user_tun_echo_elf_end - user_tun_echo_elf), argv);
}

// Linux's ping across the board to a host on a cloned tap's cable
// (tests/net/tuntap_check.py --mode tap): tests/user/tap_host.c answers
// the board's ARP requests and the echoes.
KTEST_AT(tuntap_peer, host_on_tap, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("tap_peer")) return;
    KT_ASSERT_TRUE(wire_up() != nullptr);
    static const char* const argv[] = {"tap_host", "tlp0", "5", nullptr};
    run_peer("/tappeer", {"/tappeer/tap", kTapMajor, TAP_CLONER}, user_tap_host_elf,
             (size_t)(user_tap_host_elf_end - user_tap_host_elf), argv);
    KT_EXPECT_TRUE(ifunit("tap0") == nullptr);
}

// The same host bridged with tlp0 onto Linux's own network
// (tests/net/tuntap_check.py --mode tapbridge): tap_host answers Linux's
// ping and arping itself.
KTEST_AT(tuntap_peer, host_on_bridged_tap, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("tapbr_peer")) return;
    KT_ASSERT_TRUE(wire_up() != nullptr);
    // Start-up's attach, unless it has run.
    if (bridge_rtnode_pool.pr_size == 0) bridgeattach(1);
    static const char* const argv[] = {"tap_host", "tlp0", "5", "bridge", nullptr};
    run_peer("/tappeer", {"/tappeer/tap", kTapMajor, TAP_CLONER}, user_tap_host_elf,
             (size_t)(user_tap_host_elf_end - user_tap_host_elf), argv);
    KT_EXPECT_TRUE(ifunit("tap0") == nullptr);
    KT_EXPECT_TRUE(ifunit("bridge0") == nullptr);
    KT_EXPECT_EQ(ifunit("tlp0")->if_flags & IFF_PROMISC, 0);
}

KTEST_AT(user, tuntap_calls, KTEST_POINT_ROOT) {
    socket_test_setup();
    interfaces_ready();
    const int net_path[] = {4};
    int link = sysctl_test::child_number(net_path, 1, "link");
    if (link < 0) {
        sysctl_tap_setup(nullptr);
        link = sysctl_test::child_number(net_path, 1, "link");
    }
    KT_ASSERT_EQ(link, AF_LINK);
    const int link_path[] = {4, AF_LINK};
    const int tap = sysctl_test::child_number(link_path, 2, "tap");
    KT_ASSERT_TRUE(tap >= 0);
    KT_ASSERT_EQ(tap, tap_node);
    // The production model decides, as on the running system; the test
    // image starts none before its tests.
    const bool started_model = secmodel_lookup(SECMODEL_SUSER_ID) == nullptr;
    if (started_model) KT_ASSERT_EQ(suser_modcmd(MODULE_CMD_INIT, nullptr), 0);
    struct vnode* const saved = user_scratch_enter("/tt");
    KT_ASSERT_TRUE(saved != nullptr);
    for (const node& n : nodes) KT_ASSERT_EQ(make_node(n.path, n.major, n.minor), 0);
    char a1[12];
    snprintf(a1, sizeof a1, "%d", tap);
    const char* const argv[] = {"tuntap_calls", a1, nullptr};
    static const char* const envp[] = {nullptr};
    const size_t size = (size_t)(user_tuntap_calls_elf_end - user_tuntap_calls_elf);
    struct user_result r;
    KT_EXPECT_EQ(user_launch_as(user_tuntap_calls_elf, size, argv, envp, 0, &r), 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
    const char* const argv_user[] = {"tuntap_calls", a1, "user", nullptr};
    struct user_result ru;
    KT_EXPECT_EQ(user_launch(user_tuntap_calls_elf, size, argv_user, envp, &ru), 0);
    KT_EXPECT_TRUE(ru.reported);
    KT_EXPECT_EQ(ru.failures, 0);
    KT_EXPECT_TRUE(ifunit("tun0") == nullptr);
    KT_EXPECT_TRUE(ifunit("tun1") == nullptr);
    KT_EXPECT_TRUE(ifunit("tap0") == nullptr);
    KT_EXPECT_TRUE(ifunit("tap1") == nullptr);
    for (const node& n : nodes) KT_EXPECT_EQ(do_sys_unlink(n.path, UIO_SYSSPACE), 0);
    user_scratch_leave(saved);
    if (started_model) KT_EXPECT_EQ(suser_modcmd(MODULE_CMD_FINI, nullptr), 0);
}
