// The compatibility module as the boot left it: every old number holds the
// handler of its name with a record the size of its slot, the trampoline
// and the old-frame hook are in, kern.oboottime is the boot time narrowed.
// Then what a second start and the refused finalisations leave behind,
// and a finalisation that takes everything out again.

#include <machine/mcontext.h>

#include "compat/common/compat_mod.h"
#include "compat/common/if_compat.h"
#include "compat/common/kern_sig_compat.h"
#include "compat/common/kern_time_compat.h"
#include "compat/common/sysv_ipc_compat.h"
#include "compat/common/vfs_compat.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/ktest_vm_setup.h"
#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "net/tests/if_etest.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/hook.h"
#include "sys/ktest.h"
#include "sys/ktest_ktap.h"
#include "sys/ktest_points.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/timevar.h"
#include "sys/ucontext.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/uio.h"
#include "sys/vnode.h"

extern "C" const char user_exec_run_elf[];
extern "C" const char user_exec_run_elf_end[];
extern "C" const char user_compat_oldret_elf[];
extern "C" const char user_compat_oldret_elf_end[];

namespace {

// The test image runs none of the boot's module start: the module is
// started through the framework before any test runs a program, as the
// boot starts it for the kernel.
void compat_up() {
    static bool done;
    if (done) return;
    done = true;
    ktest_early_setup();
    sysctl_basenode_init();
    if (const int error = module_load("compat", 0, nullptr, MODULE_CLASS_ANY); error != 0)
        printf("# compat: the module does not start: %d\n", error);
}

}  // namespace

KTEST_SETUP(compat_module_early, KTEST_POINT_EARLY, compat_up);
KTEST_SETUP(compat_module_root, KTEST_POINT_ROOT, compat_up);

// The old interface requests of the rows run on the Ethernet cloner.
KTEST_SETUP(compat_rows_etest, KTEST_POINT_ROOT, if_etest_attach);

namespace {

struct handler_row {
    sy_call_t call;
    size_t record;
    const char* name;
};

#define HANDLER(h) {compat_entry<h>, compat_record_of<decltype(&h)>::size, #h}

// By name only: the numbers are the module's, checked against the names
// the native table gives its slots.
const struct handler_row handlers[] = {
    HANDLER(compat_13_sys_sigaction),      HANDLER(compat_13_sys_sigaltstack),
    HANDLER(compat_13_sys_sigpending),     HANDLER(compat_13_sys_sigprocmask),
    HANDLER(compat_13_sys_sigreturn),      HANDLER(compat_13_sys_sigsuspend),
    HANDLER(compat_14_sys___semctl),       HANDLER(compat_14_sys_msgctl),
    HANDLER(compat_14_sys_shmctl),         HANDLER(compat_16_sys___sigaction14),
    HANDLER(compat_16_sys___sigreturn14),  HANDLER(compat_20_sys_fhstatfs),
    HANDLER(compat_20_sys_fstatfs),        HANDLER(compat_20_sys_getfsstat),
    HANDLER(compat_20_sys_statfs),         HANDLER(compat_30_sys___fhstat30),
    HANDLER(compat_30_sys___fstat13),      HANDLER(compat_30_sys___lstat13),
    HANDLER(compat_30_sys___stat13),       HANDLER(compat_30_sys_fhopen),
    HANDLER(compat_30_sys_fhstat),         HANDLER(compat_30_sys_fhstatvfs1),
    HANDLER(compat_30_sys_getdents),       HANDLER(compat_30_sys_getfh),
    HANDLER(compat_30_sys_socket),         HANDLER(compat_40_sys_mount),
    HANDLER(compat_50_sys_wait4),          HANDLER(compat_50_sys_mknod),
    HANDLER(compat_50_sys_setitimer),      HANDLER(compat_50_sys_getitimer),
    HANDLER(compat_50_sys_select),         HANDLER(compat_50_sys_gettimeofday),
    HANDLER(compat_50_sys_getrusage),      HANDLER(compat_50_sys_settimeofday),
    HANDLER(compat_50_sys_utimes),         HANDLER(compat_50_sys_adjtime),
    HANDLER(compat_50_sys_futimes),        HANDLER(compat_50_sys_clock_gettime),
    HANDLER(compat_50_sys_clock_settime),  HANDLER(compat_50_sys_clock_getres),
    HANDLER(compat_50_sys_timer_settime),  HANDLER(compat_50_sys_timer_gettime),
    HANDLER(compat_50_sys_nanosleep),      HANDLER(compat_50_sys___sigtimedwait),
    HANDLER(compat_50_sys_mq_timedsend),   HANDLER(compat_50_sys_mq_timedreceive),
    HANDLER(compat_50_sys_lutimes),        HANDLER(compat_50_sys_____semctl13),
    HANDLER(compat_50_sys___msgctl13),     HANDLER(compat_50_sys___shmctl13),
    HANDLER(compat_50_sys__lwp_park),      HANDLER(compat_50_sys_kevent),
    HANDLER(compat_50_sys_pselect),        HANDLER(compat_50_sys_pollts),
    HANDLER(compat_50_sys___stat30),       HANDLER(compat_50_sys___fstat30),
    HANDLER(compat_50_sys___lstat30),      HANDLER(compat_50_sys___ntp_gettime30),
    HANDLER(compat_50_sys___fhstat40),     HANDLER(compat_50_sys_aio_suspend),
    HANDLER(compat_50_sys_quotactl),       HANDLER(compat_60_sys__lwp_park),
};
constexpr size_t kHandlers = sizeof handlers / sizeof handlers[0];

// The table's name of a handler's slot: the handler's name without "sys_".
bool named_slot(const char* handler, const char* slot) {
    const char* sys = handler;
    while (*sys != '\0' && strncmp(sys, "_sys_", 5) != 0) ++sys;
    if (*sys == '\0') return false;
    const size_t head = (size_t)(sys - handler) + 1;
    return strncmp(handler, slot, head) == 0 && strcmp(sys + 5, slot + head) == 0;
}

size_t table_rows() {
    size_t n = 0;
    while (compat_syscalls[n].sp_call != nullptr) ++n;
    return n;
}

// How many of the module's numbers hold its handlers, and how many are
// free again.
void count_slots(size_t* ours, size_t* free_slots) {
    *ours = *free_slots = 0;
    for (const struct syscall_package* e = compat_syscalls; e->sp_call != nullptr; ++e) {
        if (sysent[e->sp_code].sy_call == e->sp_call) ++*ours;
        if (sysent[e->sp_code].sy_call == sys_nomodule) ++*free_slots;
    }
}

int read_oboottime(struct boottime50_rec* out, size_t* len) {
    int name[] = {1, 21};
    *len = sizeof *out;
    return old_sysctl(name, 2, out, len, nullptr, 0, nullptr);
}

// Everything an installed module holds.
void expect_installed() {
    size_t ours = 0, free_slots = 0;
    count_slots(&ours, &free_slots);
    KT_EXPECT_EQ(ours, table_rows());
    KT_EXPECT_TRUE(sendsig_sigcontext_vec == sendsig_sigcontext);
    KT_EXPECT_TRUE(emul_sorvik.e_sigcode == sigcode);
    KT_EXPECT_TRUE(emul_sorvik.e_esigcode == esigcode);
    KT_EXPECT_TRUE(emul_sorvik.e_sigobject == &emul_sorvik_object);
    struct boottime50_rec bt = {};
    size_t len = 0;
    KT_EXPECT_EQ(read_oboottime(&bt, &len), 0);
    KT_EXPECT_EQ(len, sizeof bt);
}

bool any_old_frames() {
    bool any = false;
    mutex_enter(proc_lock);
    for (struct proc* p = allproc_head; p != nullptr; p = p->p_list.le_next)
        if ((p->p_flag & PK_MARKER) == 0 && (p->p_lflag & PL_SIGCOMPAT) != 0) any = true;
    mutex_exit(proc_lock);
    return any;
}

// Module commands run under the configuration lock, as the framework
// issues them.
int run_modcmd(modcmd_t cmd) {
    kernconfig_lock();
    const int error = compat_modcmd(cmd, nullptr);
    kernconfig_unlock();
    return error;
}

}  // namespace

KTEST_AT(compat_rows, records_match_slots, KTEST_POINT_ROOT) {
    KT_EXPECT_EQ(table_rows(), kHandlers);
    for (size_t i = 0; i < kHandlers; ++i) {
        const struct handler_row& h = handlers[i];
        const struct syscall_package* e = compat_syscalls;
        while (e->sp_call != nullptr && e->sp_call != h.call) ++e;
        if (e->sp_call == nullptr) {
            printf("# %s not in the module's table\n", h.name);
            KT_EXPECT_TRUE(e->sp_call != nullptr);
            continue;
        }
        const struct sysent& sy = sysent[e->sp_code];
        KT_EXPECT_TRUE(sy.sy_call == h.call);
        if (!named_slot(h.name, syscallnames[e->sp_code])) {
            printf("# %s in slot %u, %s\n", h.name, (unsigned)e->sp_code, syscallnames[e->sp_code]);
            KT_EXPECT_TRUE(named_slot(h.name, syscallnames[e->sp_code]));
        }
        if ((size_t)sy.sy_argsize != h.record) {
            printf("# %s: record %u bytes, slot %d argument words\n", h.name, (unsigned)h.record, sy.sy_narg);
            KT_EXPECT_EQ((size_t)sy.sy_argsize, h.record);
        }
    }
    KT_EXPECT_TRUE(sendsig_sigcontext_vec == sendsig_sigcontext);
}

KTEST_AT(compat_mod, installed_at_boot, KTEST_POINT_ROOT) {
    KT_EXPECT_TRUE(sysent[93].sy_call == compat_entry<compat_50_sys_select>);
    KT_EXPECT_TRUE(sysent[434].sy_call == compat_entry<compat_60_sys__lwp_park>);
    expect_installed();
    kernconfig_lock();
    const module_t* m = module_lookup("compat");
    const bool ours = m != nullptr && m->mod_info == &modinfo_compat;
    kernconfig_unlock();
    KT_EXPECT_TRUE(ours);
}

KTEST_AT(compat_mod, oboottime_is_boottime_narrowed, KTEST_POINT_ROOT) {
    struct boottime50_rec bt = {-1, -1};
    size_t len = 0;
    KT_ASSERT_EQ(read_oboottime(&bt, &len), 0);
    KT_EXPECT_EQ(len, 8u);
    KT_EXPECT_EQ(bt.tv_sec, static_cast<int32_t>(boottime.tv_sec));
    KT_EXPECT_EQ(bt.tv_usec, static_cast<int32_t>(boottime.tv_nsec / 1000));
    // The current node, narrowed, is the same.
    int current[] = {1, 83};
    struct timespec now = {};
    size_t nowlen = sizeof now;
    KT_ASSERT_EQ(old_sysctl(current, 2, &now, &nowlen, nullptr, 0, nullptr), 0);
    KT_EXPECT_EQ(nowlen, sizeof now);
    KT_EXPECT_EQ(bt.tv_sec, static_cast<int32_t>(now.tv_sec));
    KT_EXPECT_EQ(bt.tv_usec, static_cast<int32_t>(now.tv_nsec / 1000));
    // The size alone, and a buffer too short for the record.
    int name[] = {1, 21};
    size_t need = 0;
    KT_EXPECT_EQ(old_sysctl(name, 2, nullptr, &need, nullptr, 0, nullptr), 0);
    KT_EXPECT_EQ(need, 8u);
    // Read-only.
    struct boottime50_rec zero = {};
    KT_EXPECT_NE(old_sysctl(name, 2, nullptr, nullptr, &zero, sizeof zero, nullptr), 0);
    KT_EXPECT_EQ(read_oboottime(&bt, &len), 0);
    KT_EXPECT_EQ(bt.tv_sec, static_cast<int32_t>(boottime.tv_sec));
}

KTEST_AT(compat_mod, second_init_is_ebusy, KTEST_POINT_ROOT) {
    KT_EXPECT_EQ(run_modcmd(MODULE_CMD_INIT), EBUSY);
    expect_installed();
    KT_EXPECT_EQ(run_modcmd(MODULE_CMD_STAT), ENOTTY);
}

KTEST_AT(compat_mod, fini_refused_with_old_frames, KTEST_POINT_ROOT) {
    struct proc* p = curlwp->l_proc;
    mutex_enter(proc_lock);
    const int saved = p->p_lflag;
    p->p_lflag |= PL_SIGCOMPAT;
    mutex_exit(proc_lock);
    KT_EXPECT_EQ(run_modcmd(MODULE_CMD_FINI), EBUSY);
    mutex_enter(proc_lock);
    p->p_lflag = saved;
    mutex_exit(proc_lock);
    expect_installed();
}

// An LWP still inside one of the calls keeps the table in; the frame
// builder must stay with it, or an old-frame action installed through the
// still-present 291 would be delivered without one.
KTEST_AT(compat_mod, fini_refused_inside_a_call_keeps_hook, KTEST_POINT_ROOT) {
    KT_ASSERT_FALSE(any_old_frames());
    struct lwp* l = curlwp;
    const struct sysent* saved = l->l_sysent;
    l->l_sysent = &sysent[93];
    const int error = run_modcmd(MODULE_CMD_FINI);
    l->l_sysent = saved;
    KT_EXPECT_EQ(error, EBUSY);
    expect_installed();
}

// Takes the module out, and back in over a boot time past 32 bits: the
// copy is taken at the start, the seconds truncated, nanoseconds made
// microseconds.
KTEST_AT(compat_mod, fini_then_init, KTEST_POINT_ROOT) {
    KT_ASSERT_FALSE(any_old_frames());
    const struct timespec saved = boottime;
    KT_ASSERT_EQ(run_modcmd(MODULE_CMD_FINI), 0);
    size_t ours = 0, free_slots = 0;
    count_slots(&ours, &free_slots);
    KT_EXPECT_EQ(free_slots, table_rows());
    KT_EXPECT_TRUE(sendsig_sigcontext_vec == nullptr);
    KT_EXPECT_TRUE(emul_sorvik.e_sigcode == nullptr);
    KT_EXPECT_TRUE(emul_sorvik.e_esigcode == nullptr);
    KT_EXPECT_TRUE(emul_sorvik.e_sigobject == nullptr);
    KT_EXPECT_TRUE(emul_sorvik_object == nullptr);
    struct boottime50_rec bt = {};
    size_t len = 0;
    KT_EXPECT_NE(read_oboottime(&bt, &len), 0);

    boottime.tv_sec = 0x123456789LL;
    boottime.tv_nsec = 987654321;
    const int error = run_modcmd(MODULE_CMD_INIT);
    boottime = saved;
    KT_ASSERT_EQ(error, 0);
    expect_installed();
    KT_EXPECT_EQ(read_oboottime(&bt, &len), 0);
    KT_EXPECT_EQ(bt.tv_sec, 0x23456789);
    KT_EXPECT_EQ(bt.tv_usec, 987654);

    // Back to the real boot time for whatever runs next.
    KT_ASSERT_EQ(run_modcmd(MODULE_CMD_FINI), 0);
    KT_ASSERT_EQ(run_modcmd(MODULE_CMD_INIT), 0);
    expect_installed();
}

// A native program exec'ed while the module is in gets the trampoline: a
// handler that 46 or 291 installed returns normally through it.
KTEST_AT(compat_mod, old_handler_returns_through_trampoline, KTEST_POINT_ROOT) {
    struct vnode* const saved = user_scratch_enter("/compat");
    KT_ASSERT_TRUE(saved != nullptr);
    KT_ASSERT_EQ(user_write_program("/compat/oldret", user_compat_oldret_elf, user_compat_oldret_elf_end), 0);
    static const char* const argv[] = {"exec_run", "/compat/oldret", "oldret", nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    KT_EXPECT_EQ(user_launch(user_exec_run_elf, static_cast<size_t>(user_exec_run_elf_end - user_exec_run_elf), argv,
                             envp, &r),
                 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    // The shared object exec made, held for the next process.
    KT_EXPECT_TRUE(emul_sorvik_object != nullptr);

    // The superuser's removal through the framework, with nothing holding
    // the module: refused by the module itself while the program's
    // old-frame handler is installed.
    kernconfig_lock();
    const module_t* m = module_lookup("compat");
    const u_int refs = m != nullptr ? m->mod_refcnt : ~0u;
    kernconfig_unlock();
    KT_ASSERT_EQ(refs, 0u);
    static const char* const unload[] = {"exec_run", "/compat/oldret", "oldret", "unload", nullptr};
    KT_EXPECT_EQ(user_launch_as(user_exec_run_elf, static_cast<size_t>(user_exec_run_elf_end - user_exec_run_elf),
                                unload, envp, kauth_test::kRoot, &r),
                 0);
    KT_EXPECT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    expect_installed();
    KT_EXPECT_EQ(do_sys_unlink("/compat/oldret", UIO_SYSSPACE), 0);
    user_scratch_leave(saved);
}
