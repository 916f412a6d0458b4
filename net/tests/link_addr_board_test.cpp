// Link-layer addresses from a user program (tests/user/link_addr_calls.c)
// through a link-domain socket on the test image's Ethernet cloner
// ("etest", net/tests/if_etest.cpp): as the superuser, which makes etest0
// itself and adds, lists, activates and deletes a second address; then as
// the ordinary test user on an etest0 made here, whom every change is
// refused; and as the superuser on "lleth0", an Ethernet interface of the
// test's own whose universally administered address is a factory one.
// net.sdl's number is handed to the program.

#include "kern/tests/sysctl_test_support.h"
#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "net/tests/socket_setup.h"
#include "sys/ktest.h"
#include "sys/socketvar.h"
#include "sys/ktest_points.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

extern "C" const char user_link_addr_calls_elf[];
extern "C" const char user_link_addr_calls_elf_end[];
void if_etest_attach(void);

namespace {

struct ethercom lleth;

void lleth_start(struct ifnet* ifp) {
    while (struct mbuf* m = if_dequeue(&ifp->if_snd)) m_freem(m);
}

struct ifnet* lleth_attach() {
    memset(&lleth, 0, sizeof lleth);
    struct ifnet* ifp = &lleth.ec_if;
    if_initname(ifp, "lleth", 0);
    ifp->if_softc = &lleth;
    ifp->if_flags = IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
    ifp->if_ioctl = ether_ioctl;
    ifp->if_start = lleth_start;
    // The documentation range's first unicast address: universally
    // administered, so the interface's factory address.
    const uint8_t lla[ETHER_ADDR_LEN] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};
    if_attach(ifp);
    ether_ifattach(ifp, lla);
    return ifp;
}

}  // namespace

KTEST_AT(user, link_addr_calls, KTEST_POINT_ROOT) {
    socket_test_setup();
    // The interface layer as start-up leaves it (the tests run before it).
    if (if_pfil == nullptr) ifinit1();
    if (ifioctl == nullptr) ifinit();
    if_etest_attach();
    const int net_path[] = {4};
    const int sdl = sysctl_test::child_number(net_path, 1, "sdl");
    KT_ASSERT_TRUE(sdl >= 0);
    char a1[12];
    snprintf(a1, sizeof a1, "%d", sdl);
    static const char* const envp[] = {nullptr};
    const size_t size = static_cast<size_t>(user_link_addr_calls_elf_end - user_link_addr_calls_elf);
    const char* const root_argv[] = {"link_addr_calls", a1, nullptr};
    struct user_result r;
    KT_EXPECT_EQ(user_launch_as(user_link_addr_calls_elf, size, root_argv, envp, 0, &r), 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
    KT_EXPECT_TRUE(ifunit("etest0") == nullptr);

    KT_ASSERT_EQ(if_clone_create("etest0"), 0);
    const char* const user_argv[] = {"link_addr_calls", a1, "user", nullptr};
    struct user_result ru;
    KT_EXPECT_EQ(user_launch(user_link_addr_calls_elf, size, user_argv, envp, &ru), 0);
    KT_EXPECT_TRUE(ru.reported);
    KT_EXPECT_EQ(ru.failures, 0);
    KT_EXPECT_EQ(ru.nenosys, 0);
    KT_EXPECT_EQ(if_clone_destroy("etest0"), 0);

    struct ifnet* const ifp = lleth_attach();
    KT_ASSERT_TRUE(ifp->if_hwdl != nullptr);
    const char* const factory_argv[] = {"link_addr_calls", a1, "factory", nullptr};
    struct user_result rf;
    KT_EXPECT_EQ(user_launch_as(user_link_addr_calls_elf, size, factory_argv, envp, 0, &rf), 0);
    KT_EXPECT_TRUE(rf.reported);
    KT_EXPECT_EQ(rf.failures, 0);
    KT_EXPECT_EQ(rf.nenosys, 0);
    KT_EXPECT_TRUE(ifp->if_dl == ifp->if_hwdl);
    ether_ifdetach(ifp);
    if_detach(ifp);
}
