// The random devices from a user program on the tmpfs root: their nodes
// made here (making them takes privilege), opened by the program through
// the clone and read through the descriptor layer
// (tests/user/rnd_urandom.c); kern/tests/rnd_urandom_check.py puts what
// it printed through rngtest.  The pool is set up so that exactly one
// answer of the random device is right: none to give, then a full pool.

#include <machine/cpu.h>

#include "dev/rnd.h"
#include "kern/kern_rnd_internal.h"
#include "sys/rndpool.h"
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

namespace {

// The pool's entropy, as the random device's generators will find it.
void set_pool_entropy(uint32_t bits) {
    mutex_spin_enter(&rndpool_mtx);
    rndpool_set_entropy_count(&rnd_pool, bits);
    mutex_spin_exit(&rndpool_mtx);
}

}  // namespace

// Run twice: with no entropy in the pool (exactly EAGAIN and EINTR from
// the random device) and with a full pool (exactly one seed's bytes).
KTEST_AT(user, rnd_urandom, KTEST_POINT_ROOT) {
    static const char* const envp[] = {nullptr};
    if (!rnd_attached()) rndattach(1);  // as autoconfiguration's pseudo-devices do
    struct vnode* const saved = user_scratch_enter("/rnd");
    KT_ASSERT_TRUE(saved != nullptr);
    register_t rv[2];
    static const char* const nodes[] = {"/rnd/random", "/rnd/urandom"};  // minors 0 and 1
    for (unsigned minor = 0; minor < 2; minor++)
        KT_ASSERT_EQ(do_sys_mknod(curlwp, nodes[minor], 0x2000 | 0666, 52u * 256u + minor, rv, UIO_SYSSPACE), 0);
    static const struct {
        const char* what;
        uint32_t bits;
    } kRuns[] = {{"empty", 0}, {"full", rndpool_get_poolsize() * 32}};
    const uint32_t saved_bits = rndpool_get_entropy_count(&rnd_pool);
    for (const auto& run : kRuns) {
        const char* const argv[] = {"rnd_urandom", run.what, nullptr};
        struct user_result r;
        set_pool_entropy(run.bits);
        const int launched = user_launch(user_rnd_urandom_elf,
                                         (size_t)(user_rnd_urandom_elf_end - user_rnd_urandom_elf), argv, envp, &r);
        KT_EXPECT_EQ(launched, 0);
        KT_EXPECT_TRUE(r.reported);
        KT_EXPECT_EQ(r.failures, 0);
        KT_EXPECT_EQ(r.nenosys, 0);
    }
    set_pool_entropy(saved_bits);
    for (const char* name : nodes) KT_EXPECT_EQ(do_sys_unlink(name, UIO_SYSSPACE), 0);
    user_scratch_leave(saved);
}
