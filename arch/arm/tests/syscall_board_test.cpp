// System calls from user mode, in-kernel: a user page holds one SWI and
// an undefined instruction that traps back, so each case sees the user
// registers exactly as the call left them.  The calls go to a table of
// recording handlers installed as the process's emulation.

#include <machine/armreg.h>
#include <machine/bootconfig.h>
#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/frame.h>
#include <machine/intr.h>
#include <machine/param.h>
#include <machine/undefined.h>

#include "arch/arm/exception_standin.h"
#include "arch/arm/syscall.h"
#include "arch/arm/syscall_seam.h"
#include "arch/arm/tests/exception_test_env.h"
#include "arch/arm/tests/user_window.h"
#include "arch/cats/dc21285reg.h"
#include "arch/cats/footbridge_intr.h"
#include "kern/kern_sig_seam.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/syscallvar.h"

namespace {

using ktest_user::user_window;

constexpr uint32_t kUdf = 0xe7f000f0u;
constexpr uint32_t kFlags = 0xf0000000u;  // N Z C V

struct alignas(4096) user_page {
    uint32_t code[4];
    uint32_t stack[16];  // what a call finds at its user sp
};
user_page upage;

struct trapframe back;  // the user registers after the call
int backs;

int user_trap_back(u_int, u_int insn, struct trapframe* tf, int code) {
    if (code != FAULT_USER || insn != kUdf) return 1;
    back = *tf;
    backs++;
    exc_test_user_return();
}

// What the handlers saw.
struct call_record {
    int calls;
    int code;  // from l_sysent
    register_t args[6];
    struct trapframe frame;  // the frame at the call
};
call_record rec;
struct sysent table[SYS_NSYSENT];

void record(struct lwp* l, const void* v, int narg) {
    rec.calls++;
    rec.code = (int)(l->l_sysent - table);
    const register_t* a = static_cast<const register_t*>(v);
    for (int i = 0; i < narg && i < 6; i++) rec.args[i] = a[i];
    rec.frame = *l->l_md.md_tf;
}

int h_ok(struct lwp* l, const void* v, register_t* rv) {
    record(l, v, 4);
    rv[0] = 0x1111;
    rv[1] = 0x2222;
    return 0;
}
// Posts an AST from inside the call, for the exit to find.
int h_post_ast(struct lwp* l, const void* v, register_t* rv) {
    curcpu()->ci_astpending = 1;
    return h_ok(l, v, rv);
}
int h_six(struct lwp* l, const void* v, register_t* rv) {
    record(l, v, 6);
    return 0;
}
int h_error(struct lwp* l, const void* v, register_t*) {
    record(l, v, 4);
    return EINVAL;
}
int h_restart_once(struct lwp* l, const void* v, register_t*) {
    record(l, v, 4);
    return rec.calls == 1 ? ERESTART : 0;
}
u_int intr_bits;  // the IRQ and FIQ disable bits the handler ran with
int h_intr(struct lwp* l, const void* v, register_t*) {
    record(l, v, 0);
    intr_bits = GetCPSR() & (I32_bit | F32_bit);
    return 0;
}
int h_justreturn(struct lwp* l, const void* v, register_t*) {
    record(l, v, 4);
    l->l_md.md_tf->tf_r0 = 0xabc;
    l->l_md.md_tf->tf_r1 = 0xdef;
    l->l_md.md_tf->tf_spsr |= PSR_C_bit;
    return EJUSTRETURN;
}

int signals;
ksiginfo_t last_signal;
void take_signal(struct lwp*, ksiginfo_t* ksi) {
    signals++;
    last_signal = *ksi;
}

// Runs insn in user mode with r0-r3 = 10..13, the flags in spsr and the
// given user sp; the registers afterwards are in back.
class user_call {
public:
    user_call() {
        exception_test_env_ready();
        for (auto& e : table) e = {0, 0, 0, sys_nosys};
        table[5] = {4, 16, 0, h_ok};
        table[300] = {4, 16, 0, h_ok};
        table[511] = {4, 16, 0, h_ok};
        table[0] = {4, 16, 0, h_ok};
        table[6] = {6, 24, 0, h_six};
        table[7] = {2, 8, 0, h_error};
        table[8] = {2, 8, 0, h_restart_once};
        table[9] = {2, 8, 0, h_justreturn};
        table[10] = {0, 0, 0, h_intr};
        table[11] = {4, 16, 0, h_post_ast};
        em_.e_name = "test";
        em_.e_sysent = table;
        struct proc* p = curlwp->l_proc;
        saved_emul_ = p->p_emul;
        saved_md_ = p->p_md.md_syscall;
        saved_trace_ = p->p_trace_enabled;
        saved_tf_ = curlwp->l_md.md_tf;
        p->p_emul = &em_;
        p->p_trace_enabled = 0;
        syscall_intern(p);
        handler_ = install_coproc_handler(NUM_UNKNOWN_HANDLERS, user_trap_back);
        trapsignal_test_hook = take_signal;
    }
    ~user_call() {
        trapsignal_test_hook = nullptr;
        remove_coproc_handler(handler_);
        struct proc* p = curlwp->l_proc;
        p->p_emul = saved_emul_;
        p->p_md.md_syscall = saved_md_;
        p->p_trace_enabled = saved_trace_;
        curlwp->l_md.md_tf = saved_tf_;
    }
    bool ok() const { return window_.ok() && handler_ != nullptr; }

    // intr: the caller's IRQ and FIQ disable bits.
    // then: the instruction after the SWI (before the trap back), r5 its base.
    int run(uint32_t insn, uint32_t flags = kFlags, register_t sp = 0, uint32_t intr = I32_bit | F32_bit,
            uint32_t then = kUdf, register_t r5 = 0) {
        upage.code[0] = insn;
        upage.code[1] = then;
        upage.code[2] = kUdf;
        cpu_icache_sync_range((vaddr_t)&upage, sizeof upage.code);
        rec = {};
        backs = 0;
        signals = 0;
        const u_int cpsr = GetCPSR();
        struct trapframe tf = {};
        tf.tf_spsr = PSR_USR32_MODE | intr | flags;
        for (unsigned n = 0; n < 4; n++) *tf_reg(&tf, n) = (register_t)(10 + n);
        tf.tf_r5 = r5;
        tf.tf_usr_sp = sp != 0 ? sp : (register_t)(uintptr_t)&upage.stack[4];
        tf.tf_pc = (register_t)(uintptr_t)upage.code;
        const int r = exc_test_run_user(&tf);
        SetCPSR(I32_bit | F32_bit, cpsr & (I32_bit | F32_bit));
        return r == 0 && backs == 1 ? 0 : -1;
    }

private:
    user_window window_{&upage};
    struct emul em_ = {};
    struct emul* saved_emul_ = nullptr;
    void* saved_md_ = nullptr;
    char saved_trace_ = 0;
    struct trapframe* saved_tf_ = nullptr;
    void* handler_ = nullptr;
};

}  // namespace

// Both conventions call n, bits 9-19 are not part of the number, and the
// result comes back in r0-r1 with carry clear.
KTEST(syscall, swi_word_selects_the_call) {
    user_call u;
    KT_ASSERT_TRUE(u.ok());
    struct case_ {
        uint32_t insn;
        int code;
    };
    static const case_ cases[] = {
        {0xef000005u, 5},   {0xefa00005u, 5}, {0xef00012cu, 300}, {0xefa001ffu, 511},
        {0xef000200u, 0},   {0xef0ffe05u, 5},
    };
    for (const auto& c : cases) {
        KT_ASSERT_EQ(u.run(c.insn), 0);
        KT_EXPECT_EQ(rec.calls, 1);
        KT_EXPECT_EQ(rec.code, c.code);
        KT_EXPECT_EQ((uint32_t)rec.args[0], 10u);
        KT_EXPECT_EQ((uint32_t)rec.args[3], 13u);
        KT_EXPECT_EQ((uint32_t)back.tf_r0, 0x1111u);
        KT_EXPECT_EQ((uint32_t)back.tf_r1, 0x2222u);
        KT_EXPECT_EQ((uint32_t)back.tf_r2, 12u);
        KT_EXPECT_EQ((uint32_t)back.tf_spsr & kFlags, kFlags & ~(uint32_t)PSR_C_bit);
        KT_EXPECT_EQ((uint32_t)back.tf_pc, (uint32_t)(uintptr_t)&upage.code[1]);
    }
    KT_EXPECT_TRUE(curlwp->l_sysent == nullptr);
}

// The call runs with the caller's IRQ and FIQ enable bits, whatever the
// exception left.
KTEST(syscall, handler_runs_with_the_callers_interrupt_bits) {
    user_call u;
    KT_ASSERT_TRUE(u.ok());
    static const uint32_t cases[] = {I32_bit | F32_bit, I32_bit, F32_bit, 0};
    for (uint32_t intr : cases) {
        intr_bits = 0xffu;
        KT_ASSERT_EQ(u.run(0xef00000au, kFlags, 0, intr), 0);
        KT_EXPECT_EQ(rec.calls, 1);
        KT_EXPECT_EQ(intr_bits, (u_int)intr);
        KT_EXPECT_EQ((uint32_t)back.tf_spsr & (I32_bit | F32_bit), intr);
    }
}

// Each call counts once in the CPU's 64-bit cpu_nsyscall, carrying into
// the upper word.
KTEST(syscall, calls_are_counted_in_64_bits) {
    user_call u;
    KT_ASSERT_TRUE(u.ok());
    uint64_t* const count = &curcpu()->ci_data.cpu_nsyscall;
    const uint64_t saved = *count;
    static const uint64_t cases[] = {0, 0xfffffffeull, 0xffffffffull, 0x1ffffffffull, 0x500000007ull};
    for (uint64_t before : cases) {
        *count = before;
        KT_ASSERT_EQ(u.run(0xef000005u), 0);
        const uint64_t after = *count;
        KT_EXPECT_EQ((uint32_t)(after >> 32), (uint32_t)((before + 1) >> 32));
        KT_EXPECT_EQ((uint32_t)after, (uint32_t)(before + 1));
    }
    *count = saved + sizeof cases / sizeof cases[0];
}

namespace {

int ast_calls;
void count_ast(struct trapframe*) { ast_calls++; }

}  // namespace

// The exit's one test for a pending AST and for a thread whose user code
// runs without alignment faults: each alone and both together get their
// work done before the user code runs (a misaligned load then rotates),
// and the kernel has alignment faults on again at the next trap.
KTEST(syscall, exit_runs_the_ast_and_turns_alignment_faults_off) {
    user_call u;
    KT_ASSERT_TRUE(u.ok());
    constexpr uint32_t kLoadR4R5 = 0xe5954000u;  // ldr r4, [r5]
    struct cpu_info* ci = curcpu();
    struct lwp* l = curlwp;
    const u_int saved_ctrl = ci->ci_ctrl;
    const int saved_flags = l->l_md.md_flags;
    const u_int saved_control = cpufuncs.cf_control(CPU_CONTROL_AFLT_ENABLE, CPU_CONTROL_AFLT_ENABLE);
    ci->ci_ctrl = saved_control | CPU_CONTROL_AFLT_ENABLE;
    upage.stack[0] = 0x44332211u;
    upage.stack[1] = 0x88776655u;
    struct case_ {
        bool noalign;
        int astpending;  // posted by the call
        uint32_t r5_offset;  // misaligned only where faults are off
        uint32_t r4;
    };
    static const case_ cases[] = {
        {true, 0, 1, 0x11443322u},
        {true, 1, 1, 0x11443322u},
        {false, 1, 0, 0x44332211u},
        {false, 0, 0, 0x44332211u},
    };
    ast_test_hook = count_ast;
    for (const auto& c : cases) {
        l->l_md.md_flags = c.noalign ? (saved_flags | MDLWP_NOALIGNFLT) : (saved_flags & ~MDLWP_NOALIGNFLT);
        ast_calls = 0;
        const register_t r5 = (register_t)((uintptr_t)&upage.stack[0] + c.r5_offset);
        const int r = u.run(c.astpending ? 0xef00000bu : 0xef000005u, kFlags, 0, I32_bit | F32_bit, kLoadR4R5, r5);
        const u_int control = cpufuncs.cf_control(0, 0);
        KT_EXPECT_EQ(r, 0);
        KT_EXPECT_EQ(rec.calls, 1);
        KT_EXPECT_EQ(signals, 0);  // no alignment fault on the way
        KT_EXPECT_EQ(ast_calls, c.astpending);
        KT_EXPECT_EQ(ci->ci_astpending, 0);
        KT_EXPECT_EQ((uint32_t)back.tf_r4, c.r4);
        KT_EXPECT_EQ((uint32_t)back.tf_r0, 0x1111u);
        KT_EXPECT_EQ((uint32_t)back.tf_pc, (uint32_t)(uintptr_t)&upage.code[2]);
        KT_EXPECT_NE(control & CPU_CONTROL_AFLT_ENABLE, 0u);
    }
    ast_test_hook = nullptr;
    cpufuncs.cf_control(~0u, saved_control);
    ci->ci_ctrl = saved_ctrl;
    l->l_md.md_flags = saved_flags;
    ci->ci_astpending = 0;
}

namespace {

constexpr int kSource = 7;
constexpr uint32_t kBit = 1u << kSource;
volatile int swi_irqs;

int count_swi_irq(void*) {
    swi_irqs = swi_irqs + 1;
    return 1;
}

}  // namespace

// A call from user code with IRQs enabled.  With "swi_irq=1" the runner
// boots once per instruction of swi_entry (run_ktest.py --irq-each), the
// emulator raising host-bridge source kSource there: wherever the
// interrupt comes, the call sees the word and the registers the caller
// gave and returns its result to the instruction after the SWI.
KTEST(syscall, entry_and_exit_take_an_interrupt_anywhere) {
    int n = 0;
    const bool inject = get_bootconf_option(boot_args, "swi_irq", BOOTOPT_TYPE_INT, &n) && n != 0;
    user_call u;
    KT_ASSERT_TRUE(u.ok());
    int s = _splraise(SPL_HIGH);
    void* cookie = footbridge_intr_claim(kSource, SPL_SCHED, "swi_entry", count_swi_irq, nullptr);
    (void)*reinterpret_cast<volatile uint32_t*>(DC21285_ARMCSR_VBASE + DC21285_IRQ_STATUS);
    footbridge_ipending = footbridge_ipending & ~kBit;
    swi_irqs = 0;
    splx(SPL_VM);  // below the handler's level
    const int r = u.run(0xef000005u, kFlags, 0, 0);
    const int irqs = swi_irqs;
    (void)_splraise(SPL_HIGH);
    if (cookie != nullptr) footbridge_intr_disestablish(cookie);
    footbridge_ipending = footbridge_ipending & ~kBit;
    splx(s);

    KT_ASSERT_NE(cookie, nullptr);
    KT_ASSERT_EQ(r, 0);
    KT_EXPECT_EQ(rec.calls, 1);
    KT_EXPECT_EQ(rec.code, 5);
    KT_EXPECT_EQ((uint32_t)rec.args[0], 10u);
    KT_EXPECT_EQ((uint32_t)rec.args[3], 13u);
    KT_EXPECT_EQ((uint32_t)back.tf_r0, 0x1111u);
    KT_EXPECT_EQ((uint32_t)back.tf_r1, 0x2222u);
    KT_EXPECT_EQ((uint32_t)back.tf_r2, 12u);
    KT_EXPECT_EQ((uint32_t)back.tf_r3, 13u);
    KT_EXPECT_EQ((uint32_t)back.tf_spsr & kFlags, kFlags & ~(uint32_t)PSR_C_bit);
    KT_EXPECT_EQ((uint32_t)back.tf_spsr & (I32_bit | F32_bit), 0u);
    KT_EXPECT_EQ((uint32_t)back.tf_pc, (uint32_t)(uintptr_t)&upage.code[1]);
    // Each boot pulses one instruction, which this path may not run.
    if (inject)
        printf("# %d interrupt(s) during the call\n", irqs);
    else
        KT_EXPECT_EQ(irqs, 0);
}

// An error comes back in r0 with carry set, the other registers kept.
KTEST(syscall, error_sets_carry) {
    user_call u;
    KT_ASSERT_TRUE(u.ok());
    KT_ASSERT_EQ(u.run(0xef000007u, 0), 0);
    KT_EXPECT_EQ(rec.calls, 1);
    KT_EXPECT_EQ((uint32_t)back.tf_r0, (uint32_t)EINVAL);
    KT_EXPECT_EQ((uint32_t)back.tf_r1, 11u);
    KT_EXPECT_EQ((uint32_t)back.tf_spsr & kFlags, (uint32_t)PSR_C_bit);
}

// Another convention's SWI is a SIGILL trap, no call, registers unchanged.
KTEST(syscall, foreign_convention_is_sigill) {
    user_call u;
    KT_ASSERT_TRUE(u.ok());
    static const uint32_t insns[] = {0xef900005u, 0xef100005u, 0xeff00005u};
    for (uint32_t insn : insns) {
        KT_ASSERT_EQ(u.run(insn), 0);
        KT_EXPECT_EQ(rec.calls, 0);
        KT_EXPECT_EQ(signals, 1);
        KT_EXPECT_EQ(last_signal.ksi_signo, SIGILL);
        KT_EXPECT_EQ(last_signal.ksi_code, ILL_ILLTRP);
        KT_EXPECT_EQ((uint32_t)last_signal.ksi_trap, insn);
        KT_EXPECT_TRUE(last_signal.ksi_addr == (void*)upage.code);
        KT_EXPECT_EQ((uint32_t)back.tf_r0, 10u);
        KT_EXPECT_EQ((uint32_t)back.tf_r1, 11u);
        KT_EXPECT_EQ((uint32_t)back.tf_spsr & kFlags, kFlags);
    }
}

// Words beyond the fourth come from the user stack; a stack that cannot
// be read is EFAULT and the handler never runs.
KTEST(syscall, stack_arguments_and_bad_sp) {
    user_call u;
    KT_ASSERT_TRUE(u.ok());
    upage.stack[4] = 0x4444;
    upage.stack[5] = 0x5555;
    KT_ASSERT_EQ(u.run(0xef000006u), 0);
    KT_EXPECT_EQ(rec.calls, 1);
    KT_EXPECT_EQ((uint32_t)rec.args[3], 13u);
    KT_EXPECT_EQ((uint32_t)rec.args[4], 0x4444u);
    KT_EXPECT_EQ((uint32_t)rec.args[5], 0x5555u);

    // The kernel's own text: user mode may not read it.
    KT_ASSERT_EQ(u.run(0xef000006u, 0, (register_t)KERNEL_BASE), 0);
    KT_EXPECT_EQ(rec.calls, 0);
    KT_EXPECT_EQ((uint32_t)back.tf_r0, (uint32_t)EFAULT);
    KT_EXPECT_EQ((uint32_t)back.tf_spsr & kFlags, (uint32_t)PSR_C_bit);
}

// ERESTART runs the SWI again with r0-r3 and the flags it had; EJUSTRETURN
// leaves the frame as the handler made it.
KTEST(syscall, restart_and_justreturn) {
    user_call u;
    KT_ASSERT_TRUE(u.ok());
    KT_ASSERT_EQ(u.run(0xef000008u, 0x50000000u), 0);
    KT_EXPECT_EQ(rec.calls, 2);
    // rec.frame is the second entry's: the registers of the first.
    for (unsigned n = 0; n < 4; n++) KT_EXPECT_EQ((uint32_t)*tf_reg(&rec.frame, n), 10u + n);
    KT_EXPECT_EQ((uint32_t)rec.frame.tf_spsr & kFlags, 0x50000000u);
    KT_EXPECT_EQ((uint32_t)rec.frame.tf_pc, (uint32_t)(uintptr_t)&upage.code[1]);
    KT_EXPECT_EQ((uint32_t)back.tf_r0, 0u);  // then the restarted call's result

    KT_ASSERT_EQ(u.run(0xef000009u, 0), 0);
    KT_EXPECT_EQ(rec.calls, 1);
    KT_EXPECT_EQ((uint32_t)back.tf_r0, 0xabcu);
    KT_EXPECT_EQ((uint32_t)back.tf_r1, 0xdefu);
    KT_EXPECT_EQ((uint32_t)back.tf_r2, 12u);
    KT_EXPECT_EQ((uint32_t)back.tf_spsr & kFlags, (uint32_t)PSR_C_bit);
}

// The reschedule request: nothing for the idle thread or an interrupt
// thread, nothing new when one is pending unless immediate, and no AST for
// kernel preemption.
KTEST(syscall, need_resched) {
    struct cpu_info* ci = curcpu();
    struct lwp* const saved_onproc = ci->ci_onproc;
    struct lwp* const saved_idle = ci->ci_idlelwp;
    const int saved_want = ci->ci_want_resched;
    const int saved_ast = ci->ci_astpending;
    struct lwp other = {};
    struct lwp intr = {};
    intr.l_pflag = LP_INTR;
    struct lwp idle = {};
    ci->ci_idlelwp = &idle;
    struct case_ {
        struct lwp* onproc;
        int want;
        int flags;
        int want_after;
        int ast_after;
    };
    const case_ cases[] = {
        {&other, 0, 0, 1, 1},
        {&other, 0, RESCHED_KPREEMPT, 1, 0},
        {&other, 1, 0, 1, 0},
        {&other, 1, RESCHED_IMMED, 1, 1},
        {&idle, 0, RESCHED_IMMED, 0, 0},
        {nullptr, 0, 0, 1, 1},  // before the CPU runs any thread
        {&intr, 0, RESCHED_IMMED, 0, 0},
    };
    const int s = splhigh();
    for (const auto& c : cases) {
        ci->ci_onproc = c.onproc;
        ci->ci_want_resched = c.want;
        ci->ci_astpending = 0;
        cpu_need_resched(ci, c.flags);
        KT_EXPECT_EQ(ci->ci_want_resched, c.want_after);
        KT_EXPECT_EQ(ci->ci_astpending, c.ast_after);
    }
    ci->ci_onproc = saved_onproc;
    ci->ci_idlelwp = saved_idle;
    ci->ci_want_resched = saved_want;
    ci->ci_astpending = saved_ast;
    splx(s);
}

// A new child's first return to user mode: r0 = 0 with carry clear, the
// rest of the frame as the parent's was; a spawned child's frame is left
// alone.
KTEST(syscall, child_return_clears_r0_and_carry) {
    struct lwp* l = curlwp;
    struct trapframe* const saved_tf = l->l_md.md_tf;
    struct trapframe tf = {};
    tf.tf_r0 = 1234;
    tf.tf_r1 = 77;
    tf.tf_spsr = PSR_USR32_MODE | PSR_C_bit | 0x40000000u;
    l->l_md.md_tf = &tf;
    child_return(l);
    KT_EXPECT_EQ((uint32_t)tf.tf_r0, 0u);
    KT_EXPECT_EQ((uint32_t)tf.tf_r1, 77u);
    KT_EXPECT_EQ((uint32_t)tf.tf_spsr, (uint32_t)(PSR_USR32_MODE | 0x40000000u));
    tf.tf_r0 = 1234;
    tf.tf_spsr |= PSR_C_bit;
    cpu_spawn_return(l);
    KT_EXPECT_EQ((uint32_t)tf.tf_r0, 1234u);
    KT_EXPECT_NE((uint32_t)tf.tf_spsr & PSR_C_bit, 0u);
    l->l_md.md_tf = saved_tf;
}
