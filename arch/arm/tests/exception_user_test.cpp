// The way to user mode and back, in-kernel: the common exit leaves for a
// few instructions of user code in a page made user-accessible, which trap
// back through the undefined-instruction entry.

#include <machine/armreg.h>
#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/frame.h>
#include <machine/param.h>
#include <machine/undefined.h>

#include "arch/arm/exception_standin.h"
#include "arch/arm/syscall_seam.h"
#include "arch/arm/tests/exception_test_env.h"
#include "arch/arm/tests/user_window.h"
#include "lib/libkern/libkern.h"
#include "sys/ktest.h"
#include "sys/lwp.h"

namespace {

using ktest_user::user_window;

constexpr uint32_t kUdf = 0xe7f000f0u;

struct alignas(4096) user_page {
    uint32_t code[16];
    uint32_t data[16];
};
user_page upage;

// What the trap back from user mode found.
struct back_in_kernel {
    struct trapframe tf;
    u_int control;
    int astpending;
    int calls;
    int ast_calls;  // made before the user code trapped back
};
back_in_kernel seen;

// The stand-in ast's calls: each posts another AST while reposts last.
struct ast_record {
    int calls;
    int reposts;
    uint32_t cpsr;  // at the last call
    register_t pc;  // the frame's, at the last call
};
ast_record asts;

void ast_reposting(struct trapframe* tf) {
    asts.calls++;
    asts.cpsr = GetCPSR();
    asts.pc = tf->tf_pc;
    if (asts.reposts > 0) {
        asts.reposts--;
        curcpu()->ci_astpending = 1;
    }
}

int user_trap_back(u_int addr, u_int insn, struct trapframe* tf, int code) {
    if (code != FAULT_USER || insn != kUdf) return 1;
    seen.tf = *tf;
    seen.control = cpufuncs.cf_control(0, 0);
    seen.astpending = curcpu()->ci_astpending;
    seen.ast_calls = asts.calls;
    seen.calls++;
    exc_test_user_return();
}

}  // namespace

// The user context comes back whole from the frame; the exit has run the
// AST loop; a thread marked for it runs its user code with alignment
// faults off (a misaligned load rotates) and the kernel with them on.
KTEST(exception, return_to_user_and_back) {
    exception_test_env_ready();
    user_window ua(&upage);
    KT_ASSERT_TRUE(ua.ok());
    libkern::memcpy(upage.code, exc_test_user_code,
                    (const char*)exc_test_user_code_end - (const char*)exc_test_user_code);
    upage.data[0] = 0x44332211u;
    upage.data[1] = 0x88776655u;
    cpu_icache_sync_range((vaddr_t)&upage, sizeof upage);
    void* h = install_coproc_handler(NUM_UNKNOWN_HANDLERS, user_trap_back);
    KT_ASSERT_TRUE(h != nullptr);

    struct cpu_info* ci = curcpu();
    struct lwp* l = curlwp;
    const u_int saved_ctrl = ci->ci_ctrl;
    const int saved_flags = l->l_md.md_flags;
    struct trapframe* const saved_tf = l->l_md.md_tf;
    const u_int cpsr = GetCPSR();
    // Alignment faults on from here: the user code's misaligned load
    // would abort unless the exit turned them off.
    const u_int saved_control = cpufuncs.cf_control(CPU_CONTROL_AFLT_ENABLE, CPU_CONTROL_AFLT_ENABLE);
    ci->ci_ctrl = saved_control | CPU_CONTROL_AFLT_ENABLE;
    l->l_md.md_flags |= MDLWP_NOALIGNFLT;
    ci->ci_astpending = 1;

    struct trapframe tf = {};
    tf.tf_spsr = PSR_USR32_MODE | I32_bit | F32_bit;  // interrupts stay off
    for (unsigned n = 0; n < 13; ++n) *tf_reg(&tf, n) = (register_t)(0x01010101u * (n + 1));
    tf.tf_r5 = (register_t)(uintptr_t)&upage.data[0];
    tf.tf_usr_sp = 0x7fff0000;
    tf.tf_usr_lr = 0x7fff1234;
    tf.tf_pc = (register_t)(uintptr_t)upage.code;
    seen = {};
    KT_EXPECT_EQ(exc_test_run_user(&tf), 0);

    SetCPSR(I32_bit | F32_bit, cpsr & (I32_bit | F32_bit));
    cpufuncs.cf_control(~0u, saved_control);
    ci->ci_ctrl = saved_ctrl;
    l->l_md.md_flags = saved_flags;
    l->l_md.md_tf = saved_tf;
    ci->ci_astpending = 0;
    remove_coproc_handler(h);

    KT_ASSERT_EQ(seen.calls, 1);
    for (unsigned n = 0; n < 13; ++n) {
        if (n == 4 || n == 5) continue;
        KT_EXPECT_EQ((uint32_t)*tf_reg(&seen.tf, n), 0x01010101u * (n + 1));
    }
    KT_EXPECT_EQ((uint32_t)seen.tf.tf_r4, 0x11443322u);  // the word at data[0], rotated by 8
    KT_EXPECT_EQ((uint32_t)seen.tf.tf_r5, (uint32_t)(uintptr_t)&upage.data[0]);
    KT_EXPECT_EQ((uint32_t)seen.tf.tf_usr_sp, 0x7fff0000u);
    KT_EXPECT_EQ((uint32_t)seen.tf.tf_usr_lr, 0x7fff1234u);
    KT_EXPECT_EQ((uint32_t)seen.tf.tf_pc, (uint32_t)(uintptr_t)&upage.code[1]);  // at the trap
    KT_EXPECT_EQ((uint32_t)seen.tf.tf_spsr & PSR_MODE, (uint32_t)PSR_USR32_MODE);
    KT_EXPECT_NE(seen.control & CPU_CONTROL_AFLT_ENABLE, 0u);
    KT_EXPECT_EQ(seen.astpending, 0);
}

// An AST posted while ast runs is dealt with before the user code runs:
// the exit tests again after every call, with interrupts disabled, and
// calls ast with them enabled.
KTEST(exception, ast_posted_during_ast_runs_before_user_code) {
    exception_test_env_ready();
    user_window ua(&upage);
    KT_ASSERT_TRUE(ua.ok());
    libkern::memcpy(upage.code, exc_test_user_code,
                    (const char*)exc_test_user_code_end - (const char*)exc_test_user_code);
    cpu_icache_sync_range((vaddr_t)&upage, sizeof upage);
    void* h = install_coproc_handler(NUM_UNKNOWN_HANDLERS, user_trap_back);
    KT_ASSERT_TRUE(h != nullptr);
    struct cpu_info* ci = curcpu();
    struct trapframe* const saved_tf = curlwp->l_md.md_tf;
    const u_int cpsr = GetCPSR();

    static const int kReposts[] = {0, 1, 3};
    for (int reposts : kReposts) {
        asts = {};
        asts.reposts = reposts;
        seen = {};
        ast_test_hook = ast_reposting;
        ci->ci_astpending = 1;
        struct trapframe tf = {};
        tf.tf_spsr = PSR_USR32_MODE | I32_bit | F32_bit;
        tf.tf_r5 = (register_t)(uintptr_t)&upage.data[0] - 1;  // an aligned load
        tf.tf_pc = (register_t)(uintptr_t)upage.code;
        KT_EXPECT_EQ(exc_test_run_user(&tf), 0);
        ast_test_hook = nullptr;
        SetCPSR(I32_bit | F32_bit, cpsr & (I32_bit | F32_bit));
        ci->ci_astpending = 0;

        KT_EXPECT_EQ(seen.calls, 1);
        KT_EXPECT_EQ(seen.ast_calls, reposts + 1);
        KT_EXPECT_EQ(seen.astpending, 0);
        KT_EXPECT_EQ(asts.cpsr & I32_bit, 0u);
        KT_EXPECT_EQ((uint32_t)asts.pc, (uint32_t)(uintptr_t)upage.code);
    }
    curlwp->l_md.md_tf = saved_tf;
    remove_coproc_handler(h);
}
