// Link-layer addresses from a user program (tests/user/link_addr_calls.c)
// through a link-domain socket on the test image's Ethernet cloner
// ("etest", net/tests/if_etest.cpp): as the superuser, which makes etest0
// itself and adds, lists, activates and deletes a second address; then as
// the ordinary test user on an etest0 made here, whom every change is
// refused.  net.sdl's number is handed to the program.

#include "kern/tests/sysctl_test_support.h"
#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/tests/socket_setup.h"
#include "sys/ktest.h"
#include "sys/socketvar.h"
#include "sys/ktest_points.h"
#include "sys/systm.h"

extern "C" const char user_link_addr_calls_elf[];
extern "C" const char user_link_addr_calls_elf_end[];
void if_etest_attach(void);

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
}
