// An old-convention program under the kernel tracer, and the module kept
// in while one runs.  tests/user32/trace32.c traces itself into a file of
// the tmpfs root and makes a call through each indirect entry; the file is
// printed in hex for the host's decoder (compat/sorvik32/tests/
// trace32_check.py), which checks its records.  Then the same program
// waiting forever in a child: finalising the module meanwhile is refused,
// and once the child is killed and reaped it is allowed.

#include "compat/sorvik32/sorvik32.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kthread.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

extern "C" const char user_exec32_elf[], user_exec32_elf_end[];
extern "C" const char user32_trace32[], user32_trace32_end[];

namespace {

alignas(8) unsigned char trace_buf[16 * 1024];

int exec32(const char* const* argv) {
    static const char* const envp[] = {nullptr};
    struct user_result r;
    const int error =
        user_launch(user_exec32_elf, static_cast<size_t>(user_exec32_elf_end - user_exec32_elf), argv, envp, &r);
    if (error != 0) return error;
    return r.reported ? r.failures : -1;
}


struct hold_state {
    bool seen;     // the program was seen running here
    int fini;      // the module's finalisation meanwhile
    bool killed;
};
hold_state hold;

struct proc* find_holder() REQUIRES(proc_lock) {
    for (struct proc* p = allproc_head; p != nullptr; p = p->p_list.le_next)
        if (p->p_emul == &emul_sorvik32 && strcmp(p->p_comm, "trace32") == 0) return p;
    return nullptr;
}

// Waits for the old-convention program, tries to finalise the module
// under it, then kills it.
void unloader(void*) {
    for (int i = 0; i < 4000 && !hold.seen; i++) {
        mutex_enter(proc_lock);
        hold.seen = find_holder() != nullptr;
        mutex_exit(proc_lock);
        if (!hold.seen) (void)kpause("s32hold", false, 1, nullptr);
    }
    if (hold.seen) {
        hold.fini = compat_sorvik32_modcmd(MODULE_CMD_FINI, nullptr);
        mutex_enter(proc_lock);
        struct proc* p = find_holder();
        if (p != nullptr) psignal(p, SIGKILL);
        hold.killed = p != nullptr;
        mutex_exit(proc_lock);
    }
    kthread_exit(0);
}

}  // namespace

KTEST_AT(sorvik32_trace, indirect_calls_traced_by_their_own_records, KTEST_POINT_ROOT) {
    const int init = compat_sorvik32_modcmd(MODULE_CMD_INIT, nullptr);
    KT_ASSERT_EQ(init, 0);
    struct vnode* const saved = user_scratch_enter("/s32ktr");
    KT_ASSERT_TRUE(saved != nullptr);
    KT_EXPECT_EQ(user_make_file("/s32ktr/trace32", user32_trace32,
                                static_cast<size_t>(user32_trace32_end - user32_trace32), 0755),
                 0);
    KT_EXPECT_EQ(user_make_file("/s32ktr/trace", nullptr, 0, 0666), 0);
    static const char* const argv[] = {"exec32", "-o", "trace32: failures 0", "/s32ktr/trace32", "trace32",
                                       "/s32ktr/trace", nullptr};
    KT_EXPECT_EQ(exec32(argv), 0);
    const off_t size = user_settled_size("/s32ktr/trace");
    KT_EXPECT_GT(size, 0);
    KT_EXPECT_LE(size, static_cast<off_t>(sizeof trace_buf));
    if (size > 0 && size <= static_cast<off_t>(sizeof trace_buf)) {
        struct vattr va;
        KT_EXPECT_EQ(user_read_file("/s32ktr/trace", trace_buf, static_cast<size_t>(size), &va), 0);
        user_print_hex("trace", "s32", static_cast<size_t>(size), trace_buf);
    }
    KT_EXPECT_EQ(do_sys_unlink("/s32ktr/trace", UIO_SYSSPACE), 0);
    KT_EXPECT_EQ(do_sys_unlink("/s32ktr/trace32", UIO_SYSSPACE), 0);
    user_scratch_leave(saved);
    (void)compat_sorvik32_modcmd(MODULE_CMD_FINI, nullptr);
}

KTEST_AT(sorvik32_trace, module_stays_while_an_old_program_runs, KTEST_POINT_ROOT) {
    const int init = compat_sorvik32_modcmd(MODULE_CMD_INIT, nullptr);
    KT_ASSERT_EQ(init, 0);
    struct vnode* const saved = user_scratch_enter("/s32hold");
    KT_ASSERT_TRUE(saved != nullptr);
    KT_EXPECT_EQ(user_make_file("/s32hold/trace32", user32_trace32,
                                static_cast<size_t>(user32_trace32_end - user32_trace32), 0755),
                 0);
    ktest_cpu::fixture cpu;
    hold = {false, -1, false};
    struct lwp* l = nullptr;
    KT_ASSERT_EQ(
        kthread_create(PRI_NONE, KTHREAD_MUSTJOIN | KTHREAD_MPSAFE, nullptr, unloader, nullptr, &l, "s32unload"), 0);
    static const char* const argv[] = {"exec32", "-k", "9", "/s32hold/trace32", "trace32", "hold", nullptr};
    const int run = exec32(argv);
    KT_EXPECT_EQ(kthread_join(l), 0);
    KT_EXPECT_EQ(run, 0);
    KT_EXPECT_TRUE(hold.seen);
    KT_EXPECT_EQ(hold.fini, EBUSY);
    KT_EXPECT_TRUE(hold.killed);
    KT_EXPECT_EQ(do_sys_unlink("/s32hold/trace32", UIO_SYSSPACE), 0);
    user_scratch_leave(saved);
    // The child reaped, nothing runs such an image: the module may go.
    if (hold.fini == EBUSY) KT_EXPECT_EQ(compat_sorvik32_modcmd(MODULE_CMD_FINI, nullptr), 0);
}
