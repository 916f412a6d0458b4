// The system-call table and its registration: packages go in whole or
// not at all, a call in use keeps its package, the native table's slots
// hold what the table says, and the indirect calls, reboot and the
// performance counters answer as they should.

#include <gtest/gtest.h>

#include <machine/cpu.h>

#include <vector>

#include "host_kernel.h"
#include "kern/kern_proc_internal.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/signalvar.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/syscallargs.h"
#include "sys/syscallvar.h"
#include "sys/systm.h"

namespace {

// What the recording handlers saw.
struct seen_call {
    int which;
    std::vector<register_t> args;
    const struct sysent* sysent;  // l_sysent during the call
};
std::vector<seen_call> seen;

template <int Which>
int recorder(struct lwp* l, const void* v, register_t* rv) {
    const register_t* a = static_cast<const register_t*>(v);
    seen.push_back({Which, {a[0], a[1], a[2]}, l->l_sysent});
    rv[0] = 100 + Which;
    return 0;
}

// A table of free module slots, with a few taken, as an emulation's.
class SyscallTable : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto& e : table_) e = {0, 0, 0, sys_nomodule};
        table_[7].sy_call = sys_nosys;  // taken
        em_.e_name = "test";
        em_.e_sysent = table_;
        seen.clear();
        saved_emul_ = curlwp->l_proc->p_emul;
        saved_trace_ = curlwp->l_proc->p_trace_enabled;
    }
    void TearDown() override {
        curlwp->l_proc->p_emul = saved_emul_;
        curlwp->l_proc->p_trace_enabled = saved_trace_;
        curlwp->l_proc->p_slflag &= ~(PSL_TRACED | PSL_SYSCALL | PSL_SYSCALLEMU);
        curlwp->l_sysent = nullptr;
        lwp0.l_sysent = nullptr;
    }
    struct sysent table_[SYS_NSYSENT];
    struct emul em_ = {};
    struct emul* saved_emul_ = nullptr;
    char saved_trace_ = 0;
};

TEST_F(SyscallTable, EstablishIsAllOrNothing) {
    struct case_ {
        const char* what;
        std::vector<uint16_t> codes;
        int error;
    };
    const case_ cases[] = {
        {"all free", {3, 4, 500}, 0},
        {"the last one taken", {3, 4, 7}, EBUSY},
        {"the first one taken", {7, 3}, EBUSY},
        {"empty", {}, 0},
    };
    for (const auto& c : cases) {
        SetUp();
        std::vector<struct syscall_package> pkg;
        for (uint16_t code : c.codes) pkg.push_back({code, 0, recorder<1>});
        pkg.push_back({0, 0, nullptr});
        EXPECT_EQ(syscall_establish(&em_, pkg.data()), c.error) << c.what;
        for (uint16_t code : c.codes) {
            if (code == 7) {
                EXPECT_EQ(table_[code].sy_call, sys_nosys) << c.what;
            } else {
                EXPECT_EQ(table_[code].sy_call, c.error == 0 ? recorder<1> : sys_nomodule) << c.what << " " << code;
            }
        }
    }
}

TEST_F(SyscallTable, DisestablishWhileACallIsInUseIsRefused) {
    const struct syscall_package pkg[] = {{10, 0, recorder<1>}, {11, 0, recorder<2>}, {0, 0, nullptr}};
    ASSERT_EQ(syscall_establish(&em_, pkg), 0);
    // A thread asleep inside call 11.
    lwp0.l_sysent = &table_[11];
    EXPECT_EQ(syscall_disestablish(&em_, pkg), EBUSY);
    EXPECT_EQ(table_[10].sy_call, recorder<1>);
    EXPECT_EQ(table_[11].sy_call, recorder<2>);
    // The calls still work.
    curlwp->l_proc->p_emul = &em_;
    curlwp->l_proc->p_trace_enabled = 0;
    struct sys_syscall_args a = {};
    SCARG(&a, code) = 11;
    register_t rv[2] = {};
    EXPECT_EQ(sys_syscall(curlwp, &a, rv), 0);
    EXPECT_EQ(rv[0], 102);

    lwp0.l_sysent = nullptr;
    EXPECT_EQ(syscall_disestablish(&em_, pkg), 0);
    EXPECT_EQ(table_[10].sy_call, sys_nomodule);
    EXPECT_EQ(table_[11].sy_call, sys_nomodule);
    // Free again: the package can come back.
    EXPECT_EQ(syscall_establish(&em_, pkg), 0);
}

// Any thread inside a call keeps its package, not only thread 0 or the
// caller: here another process's thread, asleep in call 11.
TEST_F(SyscallTable, DisestablishWhileAnotherThreadIsInsideIsRefused) {
    const struct syscall_package pkg[] = {{10, 0, recorder<1>}, {11, 0, recorder<2>}, {0, 0, nullptr}};
    ASSERT_EQ(syscall_establish(&em_, pkg), 0);
    struct lwp other = {};
    other.l_stat = LSSLEEP;
    other.l_sysent = &table_[11];
    struct lwp* const saved_head = alllwp_head;
    other.l_list.le_next = alllwp_head;
    alllwp_head = &other;
    EXPECT_EQ(syscall_disestablish(&em_, pkg), EBUSY);
    EXPECT_EQ(table_[11].sy_call, recorder<2>);
    // Once it has left the call, the package goes.
    other.l_sysent = nullptr;
    EXPECT_EQ(syscall_disestablish(&em_, pkg), 0);
    alllwp_head = saved_head;
    EXPECT_EQ(table_[11].sy_call, sys_nomodule);
}

// The indirect calls: the number is taken modulo 512, the arguments after
// it reach the handler, l_sysent names the entry during the call only, and
// the indirect entries themselves are refused.
TEST_F(SyscallTable, IndirectCalls) {
    table_[5] = {3, 12, 0, recorder<5>};
    table_[0] = sysent[0];  // the indirect entries themselves
    table_[198] = sysent[198];
    curlwp->l_proc->p_emul = &em_;
    curlwp->l_proc->p_trace_enabled = 0;
    register_t rv[2] = {};

    struct sys_syscall_args a = {};
    SCARG(&a, code) = 5 + 512;
    a.args[0].datum = 11;
    a.args[1].datum = 22;
    a.args[2].datum = 33;
    EXPECT_EQ(sys_syscall(curlwp, &a, rv), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].args, (std::vector<register_t>{11, 22, 33}));
    EXPECT_EQ(seen[0].sysent, &table_[5]);
    EXPECT_EQ(curlwp->l_sysent, nullptr);
    EXPECT_EQ(rv[0], 105);

    struct sys___syscall_args q = {};
    SCARG(&q, code) = (int64_t)0x7700000000 + 5;  // only the low word counts
    q.args[0].datum = 44;
    EXPECT_EQ(sys___syscall(curlwp, &q, rv), 0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].args[0], 44);

    for (int code : {0, 198, 512}) {
        SCARG(&a, code) = code;
        EXPECT_EQ(sys_syscall(curlwp, &a, rv), ENOSYS) << code;
        SCARG(&q, code) = code;
        EXPECT_EQ(sys___syscall(curlwp, &q, rv), ENOSYS) << code;
    }
    EXPECT_EQ(seen.size(), 2u);
}

// A traced process whose tracer emulates the call: the handler does not
// run and the call leaves the frame alone.
TEST_F(SyscallTable, TraceHooks) {
    table_[5] = {3, 12, 0, recorder<5>};
    struct proc* p = curlwp->l_proc;
    p->p_emul = &em_;
    p->p_trace_enabled = 1;
    struct sys_syscall_args a = {};
    SCARG(&a, code) = 5;
    register_t rv[2] = {};

    EXPECT_EQ(sys_syscall(curlwp, &a, rv), 0);  // traced, no stop asked
    EXPECT_EQ(seen.size(), 1u);

    // The tracer has gone (the parent is init), so the stop is not taken;
    // the request to skip the call still holds.
    kmutex_t* const saved_lock = p->p_lock;
    kmutex_t* const saved_proc_lock = proc_lock;
    struct proc* const saved_init = initproc;
    if (p->p_lock == nullptr) p->p_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    if (proc_lock == nullptr) proc_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    initproc = p->p_pptr;
    p->p_slflag |= PSL_TRACED | PSL_SYSCALL | PSL_SYSCALLEMU;
    EXPECT_TRUE(trace_is_enabled(p));
    EXPECT_EQ(sys_syscall(curlwp, &a, rv), EJUSTRETURN);
    EXPECT_EQ(seen.size(), 1u);
    trace_exit(5, rv, 0);
    EXPECT_EQ(p->p_slflag & PSL_SYSCALLEMU, 0);
    if (p->p_lock != saved_lock) mutex_obj_free(p->p_lock);
    if (proc_lock != saved_proc_lock) mutex_obj_free(proc_lock);
    p->p_lock = saved_lock;
    proc_lock = saved_proc_lock;
    initproc = saved_init;

    p->p_slflag &= ~(PSL_TRACED | PSL_SYSCALL);
    p->p_traceflag = 0;
    EXPECT_FALSE(trace_is_enabled(p));
    p->p_traceflag = KTRFAC_SYSRET;
    EXPECT_TRUE(trace_is_enabled(p));
    p->p_traceflag = 0;
}

// The native table as the table file describes it.
TEST(SyscallNative, SlotsHoldTheirKinds) {
    struct slot {
        int code;
        sy_call_t call;  // null: a handler of its own
        int narg;
        int flags;
    };
    const slot slots[] = {
        {0, nullptr, 9, SYCALL_INDIRECT},
        {45, nullptr, 4, SYCALL_ARG_PTR},  // ktrace
        {27, nullptr, 3, SYCALL_ARG_PTR},  // recvmsg
        {394, nullptr, 3, 0},              // __socket30
        {455, nullptr, 1, 0},      // kqueue1
        {3, nullptr, 3, SYCALL_ARG_PTR},
        {8, sys_nomodule, 0, 0},     // reserved, no module
        // The compatibility module's: its handlers' words, so that the
        // dispatcher fetches the fifth and sixth.
        {7, sys_nomodule, 4, SYCALL_ARG_PTR},
        {93, sys_nomodule, 5, SYCALL_ARG_PTR},
        {345, sys_nomodule, 6, SYCALL_ARG_PTR},
        {52, sys_nomodule, 0, 0},
        {11, sys_nosys, 0, 0},
        {198, nullptr, 10, 0x31002},
        {208, nullptr, 2, SYCALL_ARG_PTR},
        {210, sys_nomodule, 0, 0},
        {391, sys_nosys, 0, 0},
        {422, sys_nomodule, 0, 0},
        {427, nullptr, 2, SYCALL_ARG_PTR},
        {511, sys_nosys, 0, 0},
    };
    for (const auto& s : slots) {
        const struct sysent& e = sysent[s.code];
        if (s.call != nullptr) {
            EXPECT_EQ(e.sy_call, s.call) << s.code;
        } else {
            EXPECT_NE(e.sy_call, sys_notbuilt) << s.code;
            EXPECT_NE(e.sy_call, sys_nosys) << s.code;
            EXPECT_NE(e.sy_call, sys_nomodule) << s.code;
        }
        EXPECT_EQ(e.sy_narg, s.narg) << s.code;
        EXPECT_EQ(e.sy_flags, s.flags) << s.code;
    }
    int nosys = 0, nomodule = 0, notbuilt = 0;
    for (const auto& e : sysent) {
        EXPECT_EQ(e.sy_argsize, 4 * e.sy_narg);
        EXPECT_LE(e.sy_narg, 10);
        nosys += e.sy_call == sys_nosys;
        nomodule += e.sy_call == sys_nomodule;
        notbuilt += e.sy_call == sys_notbuilt;
    }
    EXPECT_EQ(notbuilt, 0);  // every named call has its handler
    EXPECT_EQ(nosys, 92);                  // 91 unassigned, and 391
    // The 49 reserved, and the modules' until they register: 62
    // compatibility calls (one of them also asynchronous I/O's), 3 + 1 + 9
    // + 10 + 10 of the file-system, I/O, queue and semaphore modules.
    EXPECT_EQ(nomodule, 49 + 62 + 3 + 1 + 9 + 10 + 10 - 1);
    EXPECT_EQ(emul_sorvik.e_sysent, sysent);
    EXPECT_STREQ(emul_sorvik.e_name, "sorvik");
    EXPECT_STREQ(syscallnames[3], "read");
}

TEST(SyscallNative, SlotHandlersAnswerEnosys) {
    if (proc_lock == nullptr) pid_table_setup(nullptr);
    register_t rv[2] = {};
    const struct {
        sy_call_t h;
        bool sigsys;
    } cases[] = {{sys_nosys, true}, {sys_nomodule, true}, {sys_notbuilt, false}};
    for (const auto& c : cases) {
        host::signals_posted.clear();
        EXPECT_EQ(c.h(curlwp, nullptr, rv), ENOSYS);
        if (c.sigsys) {
            ASSERT_EQ(host::signals_posted.size(), 1u);
            EXPECT_EQ(host::signals_posted[0].p, curlwp->l_proc);
            EXPECT_EQ(host::signals_posted[0].sig, SIGSYS_NUM);
        } else {
            EXPECT_TRUE(host::signals_posted.empty());
        }
    }
    EXPECT_NE(sys_notbuilt, sys_nosys);
}

TEST(SyscallNative, PerformanceCountersAreAbsent) {
    register_t rv[2] = {};
    struct sys_pmc_get_info_args g = {};
    struct sys_pmc_control_args c = {};
    EXPECT_EQ(sys_pmc_get_info(curlwp, &g, rv), ENXIO);
    EXPECT_EQ(sys_pmc_control(curlwp, &c, rv), ENXIO);
}

// Without the right, reboot refuses and does nothing; with it, the
// machine goes down with the options given.
TEST(SyscallNative, RebootNeedsTheRight) {
    register_t rv[2] = {};
    struct sys_reboot_args a = {};
    SCARG(&a, opt) = RB_HALT;
    host::reboot_howto = -1;
    {
        kauth_test::acting_as user(kauth_test::kUser);
        EXPECT_EQ(sys_reboot(curlwp, &a, rv), EPERM);
    }
    {
        kauth_test::acting_as root(kauth_test::kRoot);
        kauth_test::refusing no_reboot(KAUTH_SYSTEM_REBOOT);
        EXPECT_EQ(sys_reboot(curlwp, &a, rv), EPERM);
    }
    EXPECT_EQ(host::reboot_howto, -1);
    kauth_test::acting_as root(kauth_test::kRoot);
    EXPECT_THROW((void)sys_reboot(curlwp, &a, rv), host::machine_reset);
    EXPECT_EQ(host::reboot_howto, RB_HALT);
}

}  // namespace
