// Hostile arguments for the waiting, event-queue, pipe, asynchronous I/O
// and IPC calls, from a program of its own (tests/user/ipc_fuzz.c): the
// kernel must come through every call, and what the program made must be
// gone after it exits.

#include "kern/tests/user_launch.h"
#include "sys/file.h"
#include "sys/mutex.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/module.h"
#include "sys/syscall.h"
#include "sys/syscallvar.h"
#include "sys/systm.h"
#include "sys/sysctl.h"
#include "sys/wait.h"

extern "C" const char user_ipc_fuzz_elf[];
extern "C" const char user_ipc_fuzz_elf_end[];

// The facilities' set-up routines, as start-up and the modules' start
// call them.  The test image starts neither; a routine not linked in is
// null and its calls keep answering ENOSYS.
extern "C" {
__attribute__((weak)) void pipe_init(void);
__attribute__((weak)) void kqueue_init(void);
__attribute__((weak)) void msginit(void);
__attribute__((weak)) void seminit(void);
__attribute__((weak)) void shminit(void);
__attribute__((weak)) int aio_modcmd(modcmd_t cmd, void* arg);
__attribute__((weak)) int mqueue_modcmd(modcmd_t cmd, void* arg);
__attribute__((weak)) int ksem_modcmd(modcmd_t cmd, void* arg);
}

namespace {

bool slot_empty(int code) { return sysent[code].sy_call == sys_nomodule; }
bool slot_built(int code) { return sysent[code].sy_call != sys_notbuilt; }

void bring_up() {
    static bool up;
    if (up) return;
    up = true;
    user_fork_ready();
    // The kern node the facilities hang their settings under (start-up
    // makes the tree; the test images do not run it).
    sysctl_basenode_init();
    if (pipe_init != nullptr) pipe_init();
    if (kqueue_init != nullptr && slot_built(SYS_kqueue)) kqueue_init();
    // Each of these makes its tables afresh: once, and only when its
    // calls have handlers.
    if (msginit != nullptr && slot_built(SYS_msgget)) msginit();
    if (seminit != nullptr && slot_built(SYS_semget)) seminit();
    if (shminit != nullptr && slot_built(SYS_shmget)) shminit();
    // The modules install their calls; a slot already filled means some
    // earlier test started the module.
    const struct {
        const char* name;
        int (*modcmd)(modcmd_t, void*);
        int code;
    } modules[] = {{"aio", aio_modcmd, SYS_aio_read},
                   {"mqueue", mqueue_modcmd, SYS_mq_open},
                   {"ksem", ksem_modcmd, SYS__ksem_init}};
    for (const auto& m : modules) {
        if (m.modcmd == nullptr || !slot_empty(m.code)) continue;
        const int error = m.modcmd(MODULE_CMD_INIT, nullptr);
        if (error != 0) printf("# %s: start failed with %d\n", m.name, error);
    }
}

// Files with references: idle ones kept by the file cache are on the
// list too.
unsigned files_in_use() {
    unsigned n = 0;
    mutex_enter(&filelist_lock);
    for (struct file* fp = filehead.lh_first; fp != nullptr; fp = fp->f_all_link.le_next) n += fp->f_count != 0;
    mutex_exit(&filelist_lock);
    return n;
}

}  // namespace

// Rounds of calls with argument words drawn from a table of bad values,
// fixed seeds; the focused checks of the bounds and faults; and the
// program's own count checks.  Every file the program had open is closed
// once it has been reaped.
KTEST_AT(ipc_fuzz, hostile_arguments, KTEST_POINT_ROOT) {
    static const char* const argv[] = {"ipc_fuzz", "300", nullptr};
    static const char* const envp[] = {nullptr};
    bring_up();
    struct vnode* const saved = user_scratch_enter("/ipc-fuzz");
    KT_ASSERT_TRUE(saved != nullptr);
    const unsigned files = files_in_use();
    struct user_result r;
    const int error =
        user_launch(user_ipc_fuzz_elf, (size_t)(user_ipc_fuzz_elf_end - user_ipc_fuzz_elf), argv, envp, &r);
    user_scratch_leave(saved);
    KT_ASSERT_EQ(error, 0);
    KT_ASSERT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ(r.status, W_EXITCODE(r.failures & 0xff, 0));
    KT_EXPECT_EQ(files_in_use(), files);
}
