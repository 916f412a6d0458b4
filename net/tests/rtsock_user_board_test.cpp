// The routing socket from a user program (tests/user/route_calls.c), run
// as the superuser and as an ordinary user;
// net/tests/rtsock_board_check.py decodes what it printed.  The program
// routes through lo0, makes and destroys lo1 through the "lo" cloner, and
// adds link addresses to "rtt0", an Ethernet-typed software interface of
// the test's own.  Family 2's table is the IPv4 domain's (its stand-in's)
// hooks.

#include <machine/cpu.h>

#include "kern/tests/user_launch.h"
#include "net/if.h"
#include "net/if_loop.h"
#include "net/route.h"
#include "net/tests/socket_setup.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/mbuf.h"

extern "C" const char user_route_calls_elf[];
extern "C" const char user_route_calls_elf_end[];

namespace {

int rtt_output(struct ifnet*, struct mbuf* m, const struct sockaddr*, struct rtentry*) {
    m_freem(m);
    return 0;
}

void rtt_attach(int unit) {
    struct ifnet* ifp = if_alloc(IFT_ETHER);
    if_initname(ifp, "rtt", unit);
    ifp->if_mtu = 1500;
    ifp->if_flags = IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST | IFF_RUNNING;
    ifp->if_output = rtt_output;
    ifp->if_hdrlen = 14;
    if_attach(ifp);
    // Documentation-range addresses: 00:00:5e:00:53:1u.
    const uint8_t mac[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, static_cast<uint8_t>(0x10 + unit)};
    if_set_sadl(ifp, mac, 6, true);
}

void interfaces_up() {
    static bool once;
    if (once) return;
    once = true;
    socket_test_setup();
    if (lo0ifp == nullptr) loopattach(1);
    rtt_attach(0);
}

}  // namespace

KTEST_AT(user, route_calls, KTEST_POINT_ROOT) {
    interfaces_up();
    static const char* const envp[] = {nullptr};
    const size_t size = static_cast<size_t>(user_route_calls_elf_end - user_route_calls_elf);
    struct user_result r;
    const char* const root_argv[] = {"route_calls", "root", "lo", "rtt0", nullptr};
    KT_ASSERT_EQ(user_launch_as(user_route_calls_elf, size, root_argv, envp, 0, &r), 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.status, 0);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
    const char* const user_argv[] = {"route_calls", "user", "lo", "rtt0", nullptr};
    KT_ASSERT_EQ(user_launch(user_route_calls_elf, size, user_argv, envp, &r), 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.status, 0);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
}
