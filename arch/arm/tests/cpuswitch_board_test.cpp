// Threads on the board: the register-level switch, threads taking turns
// through yield and sleep, the idle thread, a forked thread's way to user
// mode, restartable sequences at the switch, and sysarch.

#include <stdint.h>

#include <machine/armreg.h>
#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/frame.h>
#include <machine/pcb.h>
#include <machine/sysarch.h>
#include <machine/undefined.h>

#include "arch/arm/pmap_internal.h"
#include "arch/arm/tests/exception_test_env.h"
#include "arch/arm/tests/user_window.h"
#include "arch/cats/tests/intr_fixture.h"
#include "kern/tests/ktest_cpu.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/ras.h"
#include "sys/sched.h"
#include "sys/systm.h"

extern "C" u_int cpuswitch_test_regs(struct lwp* self, struct lwp* to, u_int seed);

using ktest_user::user_window;

namespace {

constexpr pri_t kThreadPri = 100;  // above thread 0's

// A thread of the test at kThreadPri, started or (start false) left for
// the test to switch to.
struct lwp* new_thread(void (*fn)(void*), void* arg, bool start) {
    struct lwp* l = nullptr;
    int error = kthread_create(kThreadPri, KTHREAD_MPSAFE | (start ? 0 : KTHREAD_IDLE), nullptr, fn, arg, &l,
                               "test");
    return error == 0 ? l : nullptr;
}

// A switch to a thread's first run is given back by lwp_startup, not by
// the mi_switch that did not make it.
void expect_first_runs(int n) { curcpu()->ci_mtx_count -= n; }

// ---- Registers across cpu_switchto.

struct regs_pair {
    struct lwp* x;
    struct lwp* y;
    int rounds;
    u_int bad_x;
    u_int bad_y;
};
regs_pair regs;

void regs_x(void*) {
    for (int i = 0; i < regs.rounds; i++) regs.bad_x |= cpuswitch_test_regs(regs.x, regs.y, 0x1000u + i);
    cpuswitch_test_regs(regs.x, &lwp0, 0);
}
void regs_y(void*) {
    for (int i = 0; i < regs.rounds; i++) regs.bad_y |= cpuswitch_test_regs(regs.y, regs.x, 0x2000u + i);
    cpuswitch_test_regs(regs.y, &lwp0, 0);
}

}  // namespace

KTEST(cpuswitch, pcb_is_608_bytes) { KT_EXPECT_EQ(sizeof(struct pcb), (size_t)608); }

// Two threads switch straight to each other many times, with r4-r12
// holding patterns; thread 0 leaves and comes back the same way.
KTEST(cpuswitch, registers_and_sp_survive_many_switches) {
    ktest_cpu::fixture cf;
    regs = {};
    regs.rounds = 200;
    regs.x = new_thread(regs_x, nullptr, false);
    regs.y = new_thread(regs_y, nullptr, false);
    KT_ASSERT_TRUE(regs.x != nullptr && regs.y != nullptr);
    expect_first_runs(2);
    const int count = curcpu()->ci_mtx_count + 2;
    u_int bad0 = cpuswitch_test_regs(&lwp0, regs.x, 0x3000u);
    KT_EXPECT_EQ(bad0, 0u);
    KT_EXPECT_EQ(regs.bad_x, 0u);
    KT_EXPECT_EQ(regs.bad_y, 0u);
    KT_EXPECT_EQ(curlwp, &lwp0);
    KT_EXPECT_EQ(curcpu()->ci_lastlwp, regs.x);
    KT_EXPECT_EQ(curcpu()->ci_mtx_count, count);
}

namespace {

// ---- Taking turns.

struct turns {
    char trace[64];
    unsigned n;
    volatile int turn;  // whose turn it is in the sleep round trip
    int rounds;
    volatile bool done;
    int finished;
};
turns t;
int done_chan;
int turn_chan;

void note(char c) {
    if (t.n + 1 < sizeof t.trace) t.trace[t.n++] = c;
}

void finish() {
    if (++t.finished == 2) t.done = true;
    wakeup(&done_chan);
    kthread_exit(0);
}

void yielder(void* arg) {
    const char me = static_cast<char>(reinterpret_cast<intptr_t>(arg));
    for (int i = 0; i < t.rounds; i++) {
        note(me);
        yield();
    }
    finish();
}

void sleeper(void* arg) {
    const char me = static_cast<char>(reinterpret_cast<intptr_t>(arg));
    const char other = me == 'A' ? 'B' : 'A';
    for (int i = 0; i < t.rounds; i++) {
        while (t.turn != me) tsleep(&turn_chan, 0, "turn", 0);
        note(me);
        t.turn = other;
        wakeup(&turn_chan);
    }
    finish();
}

}  // namespace

KTEST(cpuswitch, two_threads_alternate_through_yield) {
    ktest_cpu::fixture cf;
    t = {};
    t.rounds = 4;
    KT_ASSERT_TRUE(new_thread(yielder, reinterpret_cast<void*>(intptr_t{'A'}), true) != nullptr);
    KT_ASSERT_TRUE(new_thread(yielder, reinterpret_cast<void*>(intptr_t{'B'}), true) != nullptr);
    KT_ASSERT_TRUE(ktest_cpu::yield_until(t.done));
    KT_EXPECT_STREQ(t.trace, "ABABABAB");
    KT_EXPECT_EQ(curlwp, &lwp0);
}

KTEST(cpuswitch, two_threads_alternate_through_tsleep_and_wakeup) {
    ktest_cpu::fixture cf;
    t = {};
    t.rounds = 5;
    t.turn = 'B';
    const uint64_t switches = curcpu()->ci_data.cpu_nswtch;
    KT_ASSERT_TRUE(new_thread(sleeper, reinterpret_cast<void*>(intptr_t{'A'}), true) != nullptr);
    KT_ASSERT_TRUE(new_thread(sleeper, reinterpret_cast<void*>(intptr_t{'B'}), true) != nullptr);
    while (!t.done) tsleep(&done_chan, 0, "done", 0);
    KT_EXPECT_STREQ(t.trace, "BABABABABA");
    // Every turn is one switch; the last thread out switches to thread 0.
    KT_EXPECT_GE(curcpu()->ci_data.cpu_nswtch - switches, (uint64_t)10);
    KT_EXPECT_EQ(curlwp, &lwp0);
}

namespace {

// ---- The idle thread.

struct idle_seen {
    struct lwp* running;
    struct lwp* onproc;
    int other_stat;  // the test thread's state then
    int calls;
    struct lwp* other;
    volatile bool woken;
};
idle_seen idle;
int idle_chan;
int other_chan;

int idle_timer(void*) {
    intr_test::timer_stop(1);
    idle.calls++;
    idle.running = curlwp;
    idle.onproc = curcpu()->ci_data.cpu_onproc;
    idle.other_stat = idle.other->l_stat;
    idle.woken = true;
    wakeup(&idle_chan);
    return 1;
}

void sleep_once(void*) {
    tsleep(&other_chan, 0, "other", 0);
    t.done = true;
    kthread_exit(0);
}

}  // namespace

// Thread 0 and another thread asleep: the idle thread has the CPU when the
// timer interrupt comes, and the wakeup gives it back to thread 0.
KTEST(cpuswitch, idle_thread_runs_while_both_threads_sleep) {
    ktest_cpu::fixture cf;
    intr_test::fixture f;
    idle = {};
    t = {};
    idle.other = new_thread(sleep_once, nullptr, true);
    KT_ASSERT_TRUE(idle.other != nullptr);
    yield();
    KT_ASSERT_EQ(idle.other->l_stat, LSSLEEP);
    void* ih = f.claim(intr_test::timer_irq(1), SPL_SCHED, "test idle", idle_timer, nullptr);
    KT_ASSERT_TRUE(ih != nullptr);
    // A long wait: tens of millions of instructions of the idle loop unless
    // the emulator skips its passes (ktest.cpuswitch_idle_skips).
    intr_test::timer_fire_in(1, 50000000);
    while (!idle.woken) tsleep(&idle_chan, 0, "idle", 0);
    intr_test::irqs_off();
    KT_EXPECT_EQ(idle.calls, 1);
    KT_EXPECT_EQ(idle.running, curcpu()->ci_data.cpu_idlelwp);
    KT_EXPECT_EQ(idle.onproc, curcpu()->ci_data.cpu_idlelwp);
    KT_EXPECT_EQ(idle.other_stat, LSSLEEP);
    KT_EXPECT_EQ(curlwp, &lwp0);
    KT_EXPECT_NE(curcpu()->ci_schedstate.spc_flags & SPCF_RUNNING, 0);
    wakeup(&other_chan);
    KT_EXPECT_TRUE(ktest_cpu::yield_until(t.done));
}

namespace {

// ---- A forked thread's return to user mode.

constexpr uint32_t kUdf = 0xe7f000f0u;

struct alignas(4096) user_page {
    uint32_t code[16];
    uint32_t data[16];
};
user_page upage;
uint8_t ustack[1024];

struct fork_seen {
    struct trapframe tf;
    struct lwp* l;
    int calls;
};
fork_seen forked;

int fork_trap_back(u_int, u_int insn, struct trapframe* tf, int code) {
    if (code != FAULT_USER || insn != kUdf) return 1;
    forked.tf = *tf;
    forked.l = curlwp;
    forked.calls++;
    t.done = true;
    kthread_exit(0);
}

void fork_nothing(void*) {}

}  // namespace

// The child starts in lwp_trampoline, runs its function and leaves through
// the parent's frame for user mode: the parent's registers, the top of the
// new user stack rounded down to 8.
KTEST(cpuswitch, forked_thread_returns_to_user_with_aligned_stack) {
    ktest_cpu::fixture cf;
    exception_test_env_ready();
    user_window ua(&upage);
    KT_ASSERT_TRUE(ua.ok());
    libkern::memcpy(upage.code, exc_test_user_code,
                    (const char*)exc_test_user_code_end - (const char*)exc_test_user_code);
    upage.data[0] = 0x44332211u;
    cpu_icache_sync_range((vaddr_t)&upage, sizeof upage);
    void* h = install_coproc_handler(NUM_UNKNOWN_HANDLERS, fork_trap_back);
    KT_ASSERT_TRUE(h != nullptr);

    struct trapframe ptf = {};
    ptf.tf_spsr = PSR_USR32_MODE | I32_bit | F32_bit;
    for (unsigned n = 0; n < 13; ++n) *tf_reg(&ptf, n) = (register_t)(0x01010101u * (n + 1));
    ptf.tf_r5 = (register_t)(uintptr_t)&upage.data[0] - 1;  // an aligned load: alignment faults are on
    ptf.tf_usr_sp = 0x7fff0000;
    ptf.tf_usr_lr = 0x7fff1234;
    ptf.tf_pc = (register_t)(uintptr_t)upage.code;
    struct lwp parent = {};
    parent.l_addr = lwp0.l_addr;
    parent.l_md.md_tf = &ptf;

    forked = {};
    t = {};
    struct lwp* child = new_thread(fork_nothing, nullptr, false);
    KT_ASSERT_TRUE(child != nullptr);
    cpu_lwp_fork(&parent, child, ustack, 1001, fork_nothing, nullptr);
    const uintptr_t top = reinterpret_cast<uintptr_t>(child->l_addr) + USPACE;
    KT_EXPECT_EQ(reinterpret_cast<uintptr_t>(child->l_md.md_tf), top - sizeof(struct trapframe));
    kmutex_t* rq = curcpu()->ci_schedstate.spc_mutex;
    mutex_spin_enter(rq);
    child->l_mutex = rq;
    child->l_stat = LSRUN;
    sched_enqueue(child, false);
    mutex_spin_exit(rq);

    KT_EXPECT_TRUE(ktest_cpu::yield_until(t.done));
    remove_coproc_handler(h);
    KT_ASSERT_EQ(forked.calls, 1);
    KT_EXPECT_EQ(forked.l, child);
    KT_EXPECT_EQ((uint32_t)forked.tf.tf_usr_sp, (uint32_t)(((uintptr_t)ustack + 1001) & ~7u));
    for (unsigned n = 0; n < 13; ++n) {
        if (n == 4) continue;  // loaded by the user code
        KT_EXPECT_EQ((uint32_t)*tf_reg(&forked.tf, n), (uint32_t)*tf_reg(&ptf, n));
    }
    KT_EXPECT_EQ((uint32_t)forked.tf.tf_r4, 0x44332211u);  // data[0]: ldr r4, [r5, #1]
    KT_EXPECT_EQ((uint32_t)forked.tf.tf_usr_lr, 0x7fff1234u);
    KT_EXPECT_EQ((uint32_t)forked.tf.tf_pc, (uint32_t)(uintptr_t)&upage.code[1]);
    KT_EXPECT_EQ((uint32_t)forked.tf.tf_spsr & PSR_MODE, (uint32_t)PSR_USR32_MODE);
}

// ---- Restartable sequences at the switch.

namespace {

constexpr uintptr_t kSeqStart = 0x10000;
constexpr uintptr_t kSeqEnd = 0x10010;
struct proc ras_proc;
// The process's one sequence, as rasctl would have installed it.
struct ras ras_seq = {nullptr, reinterpret_cast<void*>(kSeqStart), reinterpret_cast<void*>(kSeqEnd)};

struct ras_probe {
    struct lwp* l;
    register_t pc_seen;
};
ras_probe probe;

void ras_thread(void*) {
    probe.pc_seen = curlwp->l_md.md_tf->tf_pc;
    cpuswitch_test_regs(probe.l, &lwp0, 0);
}

}  // namespace

KTEST(cpuswitch, switch_restarts_a_user_thread_inside_its_sequence) {
    ktest_cpu::fixture cf;
    struct {
        const char* name;
        bool system;
        bool has_list;
        uintptr_t pc;
        uintptr_t expect;
    } cases[] = {
        {"inside", false, true, kSeqStart + 8, kSeqStart},
        {"at the start", false, true, kSeqStart, kSeqStart},
        {"past the end", false, true, kSeqEnd, kSeqEnd},
        {"no sequences", false, false, kSeqStart + 8, kSeqStart + 8},
        {"system thread", true, true, kSeqStart + 8, kSeqStart + 8},
    };
    for (const auto& c : cases) {
        ras_proc.p_raslist = c.has_list ? &ras_seq : nullptr;
        probe = {};
        probe.l = new_thread(ras_thread, nullptr, false);
        KT_ASSERT_TRUE(probe.l != nullptr);
        probe.l->l_flag = c.system ? LW_SYSTEM : 0;
        probe.l->l_proc = &ras_proc;
        probe.l->l_md.md_tf->tf_pc = static_cast<register_t>(c.pc);
        expect_first_runs(1);
        cpuswitch_test_regs(&lwp0, probe.l, 0);
        if (static_cast<uintptr_t>(probe.pc_seen) != c.expect) printf("# case %s\n", c.name);
        KT_EXPECT_EQ(static_cast<uintptr_t>(probe.pc_seen), c.expect);
    }
}

// ---- sysarch.

namespace {

struct alignas(4096) user_args {
    struct arm_vfp_fpscr_args fpscr;
    struct arm_sync_icache_args icache;
};
user_args uargs;

}  // namespace

KTEST(cpuswitch, sysarch_operations_and_their_errors) {
    ktest_cpu::fixture cf;
    user_window ua(&uargs);
    KT_ASSERT_TRUE(ua.ok());
    struct pcb* pcb = lwp_getpcb(curlwp);
    const uint32_t saved = pcb->pcb_fpscr;
    // Not reachable from user mode.  The window opens the translation of
    // uargs, which is a whole 1 MiB section when the kernel maps that part
    // of its image with sections: a static beside uargs could fall inside
    // it, so take the kernel's own code when it does.
    static struct arm_vfp_fpscr_args kernel_only_data;
    const void* kernel_only = &kernel_only_data;
    if ((reinterpret_cast<uintptr_t>(kernel_only) >> 20) == (reinterpret_cast<uintptr_t>(&uargs) >> 20))
        kernel_only = reinterpret_cast<const void*>(&sys_sysarch);
    struct {
        const char* name;
        register_t op;
        const void* parms;
        uint32_t mask, value;  // written to uargs.fpscr first
        int error;
        register_t retval;
        uint32_t fpscr_after;
    } cases[] = {
        {"fpscr report only", ARM_VFP_FPSCR, nullptr, 0, 0, 0, 0x00000003, 0x00000003},
        {"fpscr change", ARM_VFP_FPSCR, &uargs.fpscr, 0x00c00003, 0x00400001, 0, 0x00000003, 0x00400001},
        {"fpscr mask outside", ARM_VFP_FPSCR, &uargs.fpscr, 0x01000000, 0, EINVAL, 0x00000003, 0x00000003},
        {"fpscr value outside", ARM_VFP_FPSCR, &uargs.fpscr, 0x1, 0x80000001, EINVAL, 0x00000003, 0x00000003},
        {"fpscr bad pointer", ARM_VFP_FPSCR, kernel_only, 0, 0, EFAULT, 0x00000003, 0x00000003},
        {"fpu used", ARM_FPU_USED, nullptr, 0, 0, 0, 0, 0x00000003},
        {"drain", ARM_DRAIN_WRITEBUF, nullptr, 0, 0, 0, -1, 0x00000003},
        {"icache", ARM_SYNC_ICACHE, &uargs.icache, 0, 0, 0, -1, 0x00000003},
        {"icache bad pointer", ARM_SYNC_ICACHE, kernel_only, 0, 0, EFAULT, -1, 0x00000003},
        {"unknown", 4, nullptr, 0, 0, EINVAL, -1, 0x00000003},
    };
    for (const auto& c : cases) {
        pcb->pcb_fpscr = 0x00000003;
        uargs.fpscr = {c.mask, c.value};
        uargs.icache = {reinterpret_cast<uintptr_t>(&uargs), 64};
        struct sys_sysarch_args a = {c.op, static_cast<register_t>(reinterpret_cast<uintptr_t>(c.parms))};
        register_t retval = -1;
        int error = sys_sysarch(curlwp, &a, &retval);
        if (error != c.error || retval != c.retval || pcb->pcb_fpscr != c.fpscr_after) printf("# case %s\n", c.name);
        KT_EXPECT_EQ(error, c.error);
        KT_EXPECT_EQ(retval, c.retval);
        KT_EXPECT_EQ(pcb->pcb_fpscr, c.fpscr_after);
    }
    pcb->pcb_fpscr = saved;
}

namespace {

// Instruction-cache syncs seen while a test replaces the CPU's routine.
struct sync_log {
    static inline struct pmap* pm;
    static inline int calls;
    static inline int unlocked;
    static inline vaddr_t lo, hi;  // the lowest start and highest end seen
    void (*saved)(vaddr_t, vsize_t) = cpufuncs.cf_icache_sync_range;
    explicit sync_log(struct pmap* p) {
        pm = p;
        reset();
        cpufuncs.cf_icache_sync_range = record;
    }
    ~sync_log() { cpufuncs.cf_icache_sync_range = saved; }
    static void reset() {
        calls = unlocked = 0;
        lo = ~vaddr_t{0};
        hi = 0;
    }
    static void record(vaddr_t va, vsize_t len) {
        calls++;
        if (!mutex_owned(&pm->pm_obj_lock)) unlocked++;
        if (va < lo) lo = va;
        if (va + len - 1 > hi) hi = va + len - 1;
    }
};

}  // namespace

// The sync walks only the range it was given, even where the range ends
// at the top of the address space, and never holds the pmap lock across
// more than a megabyte of a caller's range.
KTEST(cpuswitch, sysarch_icache_sync_stays_in_its_range) {
    ktest_cpu::fixture cf;
    user_window ua(&uargs);
    KT_ASSERT_TRUE(ua.ok());
    struct pmap* pm = pmap_md_lwp_pmap(curlwp);
    if (pm == nullptr) pm = pmap_kernel();
    sync_log log(pm);

    // The last page of the address space, up to its last byte: wrapping to
    // 0 would go on to every mapped page below.
    pmap_icache_sync_range(pm, 0xfffff000u, 0xffffffffu);
    KT_EXPECT_EQ(log.unlocked, 0);
    if (log.calls != 0) {
        KT_EXPECT_GE(log.lo, static_cast<vaddr_t>(0xfffff000u));
        KT_EXPECT_EQ(log.hi, static_cast<vaddr_t>(0xfffffffeu));
    }

    struct {
        const char* name;
        uintptr_t addr;
        size_t len;
        int error;
    } cases[] = {
        {"past the top", 0xfffff000u, 0x2000, EINVAL},
        {"up to 2^32", 0xfffff000u, 0x1000, EINVAL},
        {"all but the last byte from 1", 1, 0xfffffffeu, 0},
        {"the top page to its last byte", 0xfffff000u, 0xfff, 0},
        {"empty at the top", 0xffffffffu, 0, 0},
    };
    for (const auto& c : cases) {
        log.reset();
        uargs.icache = {c.addr, c.len};
        struct sys_sysarch_args a = {ARM_SYNC_ICACHE, static_cast<register_t>(reinterpret_cast<uintptr_t>(&uargs.icache))};
        register_t retval = -1;
        const int error = sys_sysarch(curlwp, &a, &retval);
        if (error != c.error) printf("# case %s\n", c.name);
        KT_EXPECT_EQ(error, c.error);
        KT_EXPECT_EQ(log.unlocked, 0);
        if (c.error != 0 || c.len == 0) KT_EXPECT_EQ(log.calls, 0);
        if (log.calls != 0) {
            KT_EXPECT_GE(log.lo, static_cast<vaddr_t>(c.addr));
            KT_EXPECT_LE(log.hi, static_cast<vaddr_t>(c.addr + c.len - 1));
        }
    }

    // A thread asked to yield does so between the megabytes of a long range.
    struct schedstate_percpu* spc = &curcpu()->ci_schedstate;
    const uint64_t switches = curlwp->l_nivcsw;
    uargs.icache = {0x10000000u, 0x300000};
    spc->spc_flags |= SPCF_SHOULDYIELD;
    struct sys_sysarch_args a = {ARM_SYNC_ICACHE, static_cast<register_t>(reinterpret_cast<uintptr_t>(&uargs.icache))};
    register_t retval = -1;
    KT_EXPECT_EQ(sys_sysarch(curlwp, &a, &retval), 0);
    KT_EXPECT_GT(curlwp->l_nivcsw, switches);
    spc->spc_flags &= ~SPCF_SHOULDYIELD;
}
