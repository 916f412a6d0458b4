// The random devices from a user program on the tmpfs root: nodes made
// with mknod, opened through the clone, read through the descriptor
// layer (tests/user/rnd_urandom.c); kern/tests/rnd_urandom_check.py puts
// what it printed through rngtest.

#include "kern/tests/user_launch.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"

extern "C" const char user_rnd_urandom_elf[];
extern "C" const char user_rnd_urandom_elf_end[];

KTEST_AT(user, rnd_urandom, KTEST_POINT_ROOT) {
    static const char* const argv[] = {"rnd_urandom", nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    KT_ASSERT_EQ(user_launch(user_rnd_urandom_elf, (size_t)(user_rnd_urandom_elf_end - user_rnd_urandom_elf), argv,
                             envp, &r),
                 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
}
