// The random devices from a user program on the tmpfs root: their nodes
// made here (making them takes privilege), opened by the program through
// the clone and read through the descriptor layer
// (tests/user/rnd_urandom.c); kern/tests/rnd_urandom_check.py puts what
// it printed through rngtest.

#include <machine/cpu.h>

#include "dev/rnd.h"
#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/ktest_points.h"

extern "C" const char user_rnd_urandom_elf[];
extern "C" const char user_rnd_urandom_elf_end[];

KTEST_AT(user, rnd_urandom, KTEST_POINT_ROOT) {
    static const char* const argv[] = {"rnd_urandom", nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    if (!rnd_attached()) rndattach(1);  // as autoconfiguration's pseudo-devices do
    struct vnode* const saved = user_scratch_enter("/rnd");
    KT_ASSERT_TRUE(saved != nullptr);
    register_t rv[2];
    static const char* const nodes[] = {"/rnd/random", "/rnd/urandom"};  // minors 0 and 1
    for (unsigned minor = 0; minor < 2; minor++)
        KT_ASSERT_EQ(do_sys_mknod(curlwp, nodes[minor], 0x2000 | 0666, 52u * 256u + minor, rv, UIO_SYSSPACE), 0);
    const int launched = user_launch(user_rnd_urandom_elf, (size_t)(user_rnd_urandom_elf_end - user_rnd_urandom_elf), argv,
                                     envp, &r);
    for (const char* name : nodes) KT_EXPECT_EQ(do_sys_unlink(name, UIO_SYSSPACE), 0);
    user_scratch_leave(saved);
    KT_ASSERT_EQ(launched, 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
}
