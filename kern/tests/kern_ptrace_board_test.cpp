// Process tracing from user space (tests/user/ptrace_calls.c): a tracer
// program and its traced children, one part of the program per test.  The
// program checks the requests' results itself and reports its failures;
// here only what it cannot see is set up and checked: the core file it
// asks for, the security models' curtain, a process of the kernel's, an
// init to take an orphan, and a set-id copy of the program.

#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "sys/core.h"
#include "sys/exec.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/ptrace.h"
#include "sys/signalvar.h"
#include "sys/stat.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/wait.h"

extern "C" const char user_ptrace_calls_elf[];
extern "C" const char user_ptrace_calls_elf_end[];

namespace {

size_t image_size() { return static_cast<size_t>(user_ptrace_calls_elf_end - user_ptrace_calls_elf); }

// Runs part with an optional argument; its failure count.
int run_part(const char* part, const char* arg = nullptr) {
    const char* const argv[] = {"ptrace_calls", part, arg, nullptr};
    static const char* const envp[] = {nullptr};
    // The listener, as start-up registers it (once).
    ptrace_init();
    struct user_result r;
    const int error = user_launch(user_ptrace_calls_elf, image_size(), argv, envp, &r);
    if (error != 0) return 1000 + error;
    if (!r.reported) return 2000 + r.status;
    if (r.nenosys != 0) return 3000 + r.enosys[0];
    return r.failures;
}

// The core writer behind the traced child's PT_DUMPCORE: the real one,
// with the ELF writer as the child's format (the launcher gives its
// programs none); the name and the dumping process recorded.
struct execsw core_sw;
char core_name[64];
int core_pid;

int traced_core(struct lwp* l, const char* name) {
    struct proc* p = l->l_proc;
    core_pid = p->p_pid;
    libkern::strlcpy(core_name, name != nullptr ? name : "(default)", sizeof core_name);
    core_sw.coredump = coredump_elf32;
    mutex_enter(p->p_lock);
    const struct execsw* const saved = p->p_execsw;
    p->p_execsw = &core_sw;
    mutex_exit(p->p_lock);
    const int error = coredump(l, name);
    mutex_enter(p->p_lock);
    p->p_execsw = saved;
    mutex_exit(p->p_lock);
    return error;
}

void pid_text(char* buf, size_t len, int pid) { (void)snprintf(buf, len, "%d", pid); }

int set_mode(const char* path, int mode) {
    struct vnode* vp = nullptr;
    int error = namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &vp);
    if (error != 0) return error;
    error = change_mode(vp, mode, curlwp);
    vrele(vp);
    return error;
}

}  // namespace

KTEST_AT(ptrace, round_trip_registers_and_pc, KTEST_POINT_ROOT) { KT_EXPECT_EQ(run_part("trip"), 0); }

// The table of requests; the core it asks for lands in the scratch
// directory as an ELF file of the traced child's.
KTEST_AT(ptrace, requests_and_their_errors, KTEST_POINT_ROOT) {
    struct vnode* const saved = user_scratch_enter("/ptrace");
    KT_ASSERT_TRUE(saved != nullptr);
    int (*const saved_vec)(struct lwp*, const char*) = coredump_vec;
    coredump_vec = traced_core;
    core_pid = 0;
    KT_EXPECT_EQ(run_part("table"), 0);
    coredump_vec = saved_vec;
    // The traced child's, by the name it was given (not the program's).
    KT_EXPECT_GT(core_pid, 0);
    KT_EXPECT_EQ(libkern::strcmp(core_name, "ptrace_traced.core"), 0);
    static unsigned char head[64];
    struct vattr va;
    KT_EXPECT_EQ(user_read_file("/ptrace/ptrace_traced.core", head, sizeof head, &va), 0);
    KT_EXPECT_GT(va.va_size, 1024u);
    KT_EXPECT_EQ(libkern::memcmp(head, "\177ELF", 4), 0);
    (void)do_sys_unlink("/ptrace/ptrace_traced.core", UIO_SYSSPACE);
    user_scratch_leave(saved);
}

// A security model that hides one process from everyone.
struct proc* hidden_proc;

int hide_cb(kauth_cred_t, kauth_action_t action, void*, void* arg0, void*, void*, void*) {
    return action == KAUTH_PROCESS_CANSEE && arg0 == hidden_proc ? KAUTH_RESULT_DENY : KAUTH_RESULT_DEFER;
}

// The kernel's own process: a system process, so refused with EPERM, and,
// once a model hides it, not even there (ESRCH).
KTEST_AT(ptrace, invisible_and_system_processes, KTEST_POINT_ROOT) {
    char pid[16];
    pid_text(pid, sizeof pid, curlwp->l_proc->p_pid);
    KT_ASSERT_TRUE((curlwp->l_proc->p_flag & PK_SYSTEM) != 0);
    KT_EXPECT_EQ(run_part("system", pid), 0);
    hidden_proc = curlwp->l_proc;
    kauth_listener_t hide = kauth_listen_scope(KAUTH_SCOPE_PROCESS, hide_cb, nullptr);
    KT_ASSERT_TRUE(hide != nullptr);
    KT_EXPECT_EQ(run_part("hidden", pid), 0);
    kauth_unlisten_scope(hide);
    hidden_proc = nullptr;
}

KTEST_AT(ptrace, detach_gives_the_child_back, KTEST_POINT_ROOT) { KT_EXPECT_EQ(run_part("detach"), 0); }

// The parent from before tracing has gone: the child goes to init, here
// the kernel's process, which then reaps it.
KTEST_AT(ptrace, detach_after_the_parent_went_gives_it_to_init, KTEST_POINT_ROOT) {
    struct proc* const self = curlwp->l_proc;
    struct proc* const saved = initproc;
    initproc = self;
    char pid[16];
    pid_text(pid, sizeof pid, self->p_pid);
    KT_EXPECT_EQ(run_part("orphan", pid), 0);
    int any = -1;
    int status = 0;
    KT_EXPECT_EQ(do_sys_wait(&any, &status, 0, nullptr), 0);
    KT_EXPECT_GT(any, 0);
    KT_EXPECT_EQ(status & 0x7f, SIGKILL);
    initproc = saved;
}

// A traced fork's child ends before its own child is reaped: the
// grandchild, reported to the tracer, goes to init, not to the freed
// parent.
KTEST_AT(ptrace, traced_fork_grandchild_outlives_its_parent, KTEST_POINT_ROOT) {
    struct proc* const saved = initproc;
    initproc = curlwp->l_proc;
    KT_EXPECT_EQ(run_part("forkorphan"), 0);
    int any = -1;
    int status = 0;
    KT_EXPECT_EQ(do_sys_wait(&any, &status, 0, nullptr), 0);
    KT_EXPECT_GT(any, 0);
    KT_EXPECT_EQ(status, W_EXITCODE(5, 0));
    initproc = saved;
}

KTEST_AT(ptrace, exit_reported_to_the_tracer_then_the_parent, KTEST_POINT_ROOT) { KT_EXPECT_EQ(run_part("exitwait"), 0); }

// A set-user-id copy of the program, of the superuser (the kernel's):
// the child that runs it has changed ids and is refused to its own user.
KTEST_AT(ptrace, changed_ids_refuse_the_same_user, KTEST_POINT_ROOT) {
    struct vnode* const saved = user_scratch_enter("/ptrace");
    KT_ASSERT_TRUE(saved != nullptr);
    KT_ASSERT_EQ(user_write_program("/ptrace/setid", user_ptrace_calls_elf, user_ptrace_calls_elf_end), 0);
    KT_ASSERT_EQ(set_mode("/ptrace/setid", S_ISUID | 0755), 0);
    KT_EXPECT_EQ(run_part("setid", "/ptrace/setid"), 0);
    (void)do_sys_unlink("/ptrace/setid", UIO_SYSSPACE);
    user_scratch_leave(saved);
}
