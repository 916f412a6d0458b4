// Instruction cost of one __sysctl read of kern.ostype through the user
// copies, profiled by tools/bench-kernel.sh (function sys___sysctl).

#include <machine/cpu.h>

#include "arch/arm/tests/user_window.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/sysctl.h"

extern "C" void sysctl_kernbase_setup(struct sysctllog** clog);

namespace {

struct alignas(4096) bench_page {
    int name[2];
    size_t oldlen;
    char old[16];
};
bench_page bpage;

}  // namespace

KTEST(bench, sysctl_ostype) {
    sysctl_basenode_init();
    sysctl_kernbase_setup(nullptr);
    ktest_user::user_window w(&bpage);
    KT_ASSERT_TRUE(w.ok());
    bpage.name[0] = 1;
    bpage.name[1] = 1;
    const struct sys___sysctl_args a = {bpage.name, 2, bpage.old, &bpage.oldlen, nullptr, 0};
    for (int i = 0; i < 100; i++) {
        bpage.oldlen = sizeof bpage.old;
        register_t rv = 0;
        KT_ASSERT_EQ(sys___sysctl(curlwp, &a, &rv), 0);
    }
    KT_EXPECT_STREQ(bpage.old, "Sorvik");
}
