// The sorvik32 table behind the real SWI entry, in-kernel: a user page
// holds one SWI and an undefined instruction that traps back, and the
// process runs under emul_sorvik32 for the test.  The direct entries, both
// indirect calls, the ignored 391 and slots 5-8 from a user stack of
// 4-byte words.

#include <machine/armreg.h>
#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/frame.h>
#include <machine/undefined.h>

#include "arch/arm/syscall.h"
#include "arch/arm/tests/exception_test_env.h"
#include "arch/arm/tests/user_window.h"
#include "compat/sorvik32/sorvik32.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/syscallvar.h"

namespace {

using ktest_user::user_window;

constexpr uint32_t kUdf = 0xe7f000f0u;
constexpr int kBorrowed = 500;  // an empty number of the table, borrowed

struct alignas(4096) user_page {
    uint32_t code[4];
    uint32_t stack[16];
};
user_page upage;

struct trapframe back;
int backs;

int trap_back(u_int, u_int insn, struct trapframe* tf, int code) {
    if (code != FAULT_USER || insn != kUdf) return 1;
    back = *tf;
    backs++;
    exc_test_user_return();
}

struct {
    int calls;
    register_t args[8];
    const struct sysent* entry;
} seen;

int recorder(struct lwp* l, const void* v, register_t* rv) {
    seen.calls++;
    seen.entry = l->l_sysent;
    const register_t* a = static_cast<const register_t*>(v);
    for (int i = 0; i < 8; i++) seen.args[i] = a[i];
    rv[0] = 0x5151;
    return 0;
}

class sorvik32_call {
public:
    sorvik32_call() {
        exception_test_env_ready();
        struct proc* p = curlwp->l_proc;
        saved_emul_ = p->p_emul;
        saved_md_ = p->p_md.md_syscall;
        saved_trace_ = p->p_trace_enabled;
        saved_tf_ = curlwp->l_md.md_tf;
        saved_entry_ = sorvik32_sysent[kBorrowed];
        sorvik32_sysent[kBorrowed] = {8, 32, 0, recorder};
        p->p_emul = &emul_sorvik32;
        p->p_trace_enabled = 0;
        emul_sorvik32.e_syscall_intern(p);
        handler_ = install_coproc_handler(NUM_UNKNOWN_HANDLERS, trap_back);
    }
    ~sorvik32_call() {
        remove_coproc_handler(handler_);
        sorvik32_sysent[kBorrowed] = saved_entry_;
        struct proc* p = curlwp->l_proc;
        p->p_emul = saved_emul_;
        p->p_md.md_syscall = saved_md_;
        p->p_trace_enabled = saved_trace_;
        curlwp->l_md.md_tf = saved_tf_;
    }
    bool ok() const { return window_.ok() && handler_ != nullptr; }

    // insn with r0-r3 as given and the user sp at stack[4] (or sp).
    int run(uint32_t insn, const register_t (&r)[4], register_t sp = 0) {
        upage.code[0] = insn;
        upage.code[1] = kUdf;
        cpu_icache_sync_range((vaddr_t)&upage, sizeof upage.code);
        seen = {};
        backs = 0;
        const u_int cpsr = GetCPSR();
        struct trapframe tf = {};
        tf.tf_spsr = PSR_USR32_MODE | I32_bit | F32_bit | PSR_C_bit;
        for (unsigned n = 0; n < 4; n++) *tf_reg(&tf, n) = r[n];
        tf.tf_usr_sp = sp != 0 ? sp : (register_t)(uintptr_t)&upage.stack[4];
        tf.tf_pc = (register_t)(uintptr_t)upage.code;
        const int rc = exc_test_run_user(&tf);
        SetCPSR(I32_bit | F32_bit, cpsr & (I32_bit | F32_bit));
        return rc == 0 && backs == 1 ? 0 : -1;
    }

private:
    user_window window_{&upage};
    struct emul* saved_emul_ = nullptr;
    void* saved_md_ = nullptr;
    char saved_trace_ = 0;
    struct trapframe* saved_tf_ = nullptr;
    struct sysent saved_entry_ = {};
    void* handler_ = nullptr;
};

bool carry() { return (back.tf_spsr & PSR_C_bit) != 0; }

}  // namespace

// getpid straight, through syscall (0) and through __syscall (198, the
// number in the low word of a 64-bit pair); the indirect calls refuse
// each other; 391 answers 0.
KTEST(sorvik32, direct_indirect_and_ignored_entries) {
    sorvik32_call u;
    KT_ASSERT_TRUE(u.ok());
    const register_t pid = (register_t)curlwp->l_proc->p_pid;
    const struct {
        uint32_t insn;
        register_t r[4];
        register_t r0;
        bool carry;
    } cases[] = {
        {0xef000014u, {7, 7, 7, 7}, pid, false},
        {0xef000000u, {20, 7, 7, 7}, pid, false},
        {0xef000000u, {512 + 20, 7, 7, 7}, pid, false},
        {0xef0000c6u, {20, 0x12345, 7, 7}, pid, false},
        {0xef000000u, {0, 7, 7, 7}, ENOSYS, true},
        {0xef000000u, {198, 7, 7, 7}, ENOSYS, true},
        {0xef0000c6u, {0, 0, 7, 7}, ENOSYS, true},
        {0xef000187u, {7, 7, 7, 7}, 0, false},
    };
    for (const auto& c : cases) {
        KT_ASSERT_EQ(u.run(c.insn, c.r), 0);
        KT_EXPECT_EQ(back.tf_r0, c.r0);
        KT_EXPECT_EQ(carry(), c.carry);
    }
}

// Nine slots for syscall: the code and three in registers, five from the
// stack; a stack that cannot be read fails before the call.
KTEST(sorvik32, slots_past_r3_come_from_the_user_stack) {
    sorvik32_call u;
    KT_ASSERT_TRUE(u.ok());
    for (uint32_t i = 0; i < 8; i++) upage.stack[4 + i] = 0x100 + i;
    KT_ASSERT_EQ(u.run(0xef000000u, {kBorrowed, 0x41, 0x42, 0x43}), 0);
    KT_ASSERT_EQ(seen.calls, 1);
    KT_EXPECT_TRUE(seen.entry == &sorvik32_sysent[kBorrowed]);
    const register_t want[8] = {0x41, 0x42, 0x43, 0x100, 0x101, 0x102, 0x103, 0x104};
    for (int i = 0; i < 8; i++) KT_EXPECT_EQ(seen.args[i], want[i]);
    KT_EXPECT_EQ(back.tf_r0, 0x5151);
    KT_EXPECT_FALSE(carry());

    KT_ASSERT_EQ(u.run(0xef000000u, {kBorrowed, 0x41, 0x42, 0x43}, 16), 0);
    KT_EXPECT_EQ(seen.calls, 0);
    KT_EXPECT_EQ(back.tf_r0, EFAULT);
    KT_EXPECT_TRUE(carry());
}
