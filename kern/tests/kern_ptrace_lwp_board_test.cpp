// PT_LWPINFO over three LWPs (tests/user/ptrace_lwpinfo.c).

#include "kern/tests/user_launch.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/ptrace.h"

// The two symbols bound the program's ELF image; their difference is the length given to the
// launcher.
extern "C" const char user_ptrace_lwpinfo_elf[];
extern "C" const char user_ptrace_lwpinfo_elf_end[];

KTEST_AT(ptrace_lwp, lwpinfo_over_three_lwps, KTEST_POINT_ROOT) {
    static const char* const argv[] = {"ptrace_lwpinfo", nullptr};
    static const char* const envp[] = {nullptr};
    ptrace_init();
    struct user_result r;
    KT_ASSERT_EQ(user_launch(user_ptrace_lwpinfo_elf,
                             static_cast<size_t>(user_ptrace_lwpinfo_elf_end - user_ptrace_lwpinfo_elf), argv, envp,
                             &r),
                 0);
    // A run that never reported has no failure count worth reading, so the test stops here, before
    // the counts.
    KT_ASSERT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.nenosys, 0);
}
