// The signal frame and the user context from a program's side
// (tests/user/sig_frame.c): the handler's registers and frame, the way back
// through the program's trampoline, the alternate stack, a frame that
// cannot be written, a restartable sequence, and the cpsr setcontext takes.

#include "kern/tests/user_launch.h"
#include "sys/ktest.h"

extern "C" const char user_sig_frame_elf[];
extern "C" const char user_sig_frame_elf_end[];

KTEST(sigframe, user_program) {
    static const char* const argv[] = {"sig_frame", nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    KT_ASSERT_EQ(user_launch(user_sig_frame_elf, (size_t)(user_sig_frame_elf_end - user_sig_frame_elf), argv, envp,
                             &r),
                 0);
    KT_ASSERT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    // Every call it makes has its handler.
    KT_EXPECT_EQ(r.nenosys, 0);
}
