// The routing socket from a user program (tests/user/route_calls.c), run
// as the superuser and as an ordinary user;
// net/tests/rtsock_board_check.py decodes what it printed.  The board has
// the loopback interface lo0 and its cloner; until the IPv4 domain
// exists, family 2's routing table is made here as that domain's
// route-table attach will make it.

#include <machine/cpu.h>

#include "kern/tests/user_launch.h"
#include "net/if.h"
#include "net/if_loop.h"
#include "net/route.h"
#include "net/tests/socket_setup.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"

extern "C" const char user_route_calls_elf[];
extern "C" const char user_route_calls_elf_end[];

namespace {

void interfaces_up() {
    static bool once;
    if (once) return;
    once = true;
    ifinit1();
    ifinit();
    if (lo0ifp == nullptr) loopattach(1);
    // Keys of family 2 start 4 bytes (32 bits) into the address.
    if (rt_tables[AF_INET] == nullptr) (void)rt_inithead(reinterpret_cast<void**>(&rt_tables[AF_INET]), 32);
}

}  // namespace

KTEST_AT(user, route_calls, KTEST_POINT_ROOT) {
    socket_test_setup();
    interfaces_up();
    static const char* const envp[] = {nullptr};
    const size_t size = static_cast<size_t>(user_route_calls_elf_end - user_route_calls_elf);
    struct user_result r;
    const char* const root_argv[] = {"route_calls", "root", nullptr};
    KT_ASSERT_EQ(user_launch_as(user_route_calls_elf, size, root_argv, envp, 0, &r), 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
    const char* const user_argv[] = {"route_calls", "user", nullptr};
    KT_ASSERT_EQ(user_launch(user_route_calls_elf, size, user_argv, envp, &r), 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
}
