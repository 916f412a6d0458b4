// Interface cloners from a user program on the board
// (tests/user/if_clone_calls.c), as the superuser: the loopback cloner
// with lo0 made as start-up's pseudo-device attach makes it, and the test
// image's Ethernet cloner "etest" (net/tests/if_etest.cpp).

#include "kern/tests/user_launch.h"
#include "net/if.h"
#include "net/if_loop.h"
#include "net/tests/socket_setup.h"
#include "sys/socketvar.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"

extern "C" const char user_if_clone_calls_elf[];
extern "C" const char user_if_clone_calls_elf_end[];
void if_etest_attach(void);

namespace {

// The interface layer as start-up's steps 56 and 81 make it, once.
void interfaces_up() {
    if (ifioctl != nullptr) return;
    ifinit1();
    ifinit();
}

}  // namespace

KTEST_AT(ether_user, if_clones, KTEST_POINT_ROOT) {
    socket_test_setup();
    interfaces_up();
    if (lo0ifp == nullptr) loopattach(1);
    if_etest_attach();
    KT_ASSERT_TRUE(ifunit("lo0") == lo0ifp);
    static const char* const argv[] = {"if_clone_calls", nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    KT_EXPECT_EQ(user_launch_as(user_if_clone_calls_elf, (size_t)(user_if_clone_calls_elf_end - user_if_clone_calls_elf),
                                argv, envp, 0, &r),
                 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
    KT_EXPECT_TRUE(ifunit("lo1") == nullptr);
    KT_EXPECT_TRUE(ifunit("etest0") == nullptr);
}
