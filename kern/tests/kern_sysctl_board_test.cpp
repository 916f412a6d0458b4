// __sysctl as a user program reaches it: the path, the lengths and the
// result live in a page lent to user mode, and every transfer goes
// through the real copyin/copyout.  Board only.

#include <machine/cpu.h>
#include <machine/pcb.h>

#include "arch/arm/tests/user_window.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/sysctl.h"

extern "C" void sysctl_kernbase_setup(struct sysctllog** clog);

namespace {

using ktest_user::user_window;

// The user side of one call, in a page of its own.
struct alignas(4096) user_page {
    int name[CTL_MAXNAME];
    size_t oldlen;
    char old[64];
    int newv;
};
user_page upage;

int user_sysctl(const int* path, u_int len, size_t room) {
    memcpy(upage.name, path, len * sizeof(int));
    memset(upage.old, 0, sizeof upage.old);
    upage.oldlen = room;
    const struct sys___sysctl_args a = {upage.name, len, upage.old, &upage.oldlen, nullptr, 0};
    long rv = 0;
    return sys___sysctl(curlwp, &a, &rv);
}

}  // namespace

KTEST(sysctl_board, kern_base_values_through_user_copies) {
    // Thread 0 carries the recovery point of the copies in its pcb.
    KT_ASSERT_TRUE(curlwp != nullptr && curlwp->l_addr != nullptr);
    // Tests run before start-up reaches sysctl_init: make the nodes as it
    // will (it finds them made).
    sysctl_basenode_init();
    sysctl_kernbase_setup(nullptr);
    user_window w(&upage);
    KT_ASSERT_TRUE(w.ok());
    struct Case {
        int path[2];
        const char* value;
    };
    const Case kCases[] = {
        {{1, 1}, "Sorvik"},
        {{1, 2}, "7.0.1"},
    };
    for (const Case& c : kCases) {
        KT_EXPECT_EQ(user_sysctl(c.path, 2, sizeof upage.old), 0);
        KT_EXPECT_STREQ(upage.old, c.value);
        KT_EXPECT_EQ(upage.oldlen, strlen(c.value) + 1);
    }
    // Too small a buffer: the part that fits, the full length, ENOMEM.
    const int rev[] = {1, 3};
    KT_EXPECT_EQ(user_sysctl(rev, 2, 2), ENOMEM);
    KT_EXPECT_EQ(upage.oldlen, 4u);
    int full = 700000100;
    KT_EXPECT_MEMEQ(upage.old, &full, 2);
    KT_EXPECT_EQ(upage.old[2], 0);
    // A kernel address as the path is refused by the user copy.
    const struct sys___sysctl_args bad = {rev, 2, nullptr, nullptr, nullptr, 0};
    long rv = 0;
    KT_EXPECT_EQ(sys___sysctl(curlwp, &bad, &rv), EFAULT);
}
