// Hostile arguments for the waiting, event-queue, pipe, asynchronous I/O
// and IPC calls, from a program of its own (tests/user/ipc_fuzz.c): the
// kernel must come through every call, and what the program made must be
// gone after it exits.

#include "kern/tests/mqsem_board_support.h"
#include "kern/tests/user_launch.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/mutex.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/wait.h"

extern "C" kauth_listener_t kqueue_listener;
extern "C" const char user_ipc_fuzz_elf[];
extern "C" const char user_ipc_fuzz_elf_end[];

namespace {

// The facilities as the test image brings them up: the System V tables,
// pipes and the asynchronous I/O module by the root point's set-up
// routines (which run before any test of the point), the message tables
// with fork's readiness, the message-queue and semaphore modules on
// request.
void bring_up() {
    user_fork_ready();
    mqsem_modules_up();
    // The event queues' locks and the process filter's listener, as
    // start-up's descriptor step makes them: no set-up routine of the test
    // image does, and the timer filter's lock is a spin lock only once
    // made so.
    if (kqueue_listener == nullptr) kqueue_init();
}

}  // namespace

// Rounds of calls with argument words drawn from a table of bad values,
// fixed seeds; the focused checks of the bounds and faults; and the
// program's own count checks.  Every file the program had open is closed
// once it has been reaped.
KTEST_AT(ipc_fuzz, hostile_arguments, KTEST_POINT_ROOT) {
    static const char* const argv[] = {"ipc_fuzz", "150", nullptr};
    static const char* const envp[] = {nullptr};
    bring_up();
    struct vnode* const saved = user_scratch_enter("/ipc-fuzz");
    KT_ASSERT_TRUE(saved != nullptr);
    const unsigned files = user_files_in_use();
    struct user_result r;
    const int error =
        user_launch(user_ipc_fuzz_elf, (size_t)(user_ipc_fuzz_elf_end - user_ipc_fuzz_elf), argv, envp, &r);
    user_scratch_leave(saved);
    KT_ASSERT_EQ(error, 0);
    KT_ASSERT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.status, W_EXITCODE(r.failures & 0xff, 0));
    KT_EXPECT_EQ(user_files_in_use(), files);
}
