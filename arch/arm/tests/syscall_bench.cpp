// The cost of one system call, from the SWI vector to the exception
// return to the instruction after the SWI: user code that calls
// pmc_get_info (which answers ENXIO at once) a number of times, then traps
// back (tools/bench-kernel.sh profiles every SWI with --profile @swi).  A
// benchmark, not a test: it runs only when selected by name
// (ktest=bench.syscall*).

#include <machine/armreg.h>
#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/frame.h>
#include <machine/undefined.h>

#include "arch/arm/tests/exception_test_env.h"
#include "arch/arm/tests/user_window.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/syscall.h"
#include "sys/syscallvar.h"

namespace {

constexpr uint32_t kUdf = 0xe7f000f0u;
constexpr int kCalls = 50;

struct alignas(4096) user_page {
    uint32_t code[kCalls + 2];
};
user_page upage;
struct trapframe back;

int trap_back(u_int, u_int insn, struct trapframe* tf, int code) {
    if (code != FAULT_USER || insn != kUdf) return 1;
    back = *tf;
    exc_test_user_return();
}

}  // namespace

KTEST(bench, syscall_pmc_get_info) {
    exception_test_env_ready();
    ktest_user::user_window w(&upage);
    KT_ASSERT_TRUE(w.ok());
    for (int i = 0; i < kCalls; i++) upage.code[i] = 0xef000000u | SYS_pmc_get_info;
    upage.code[kCalls] = kUdf;
    cpu_icache_sync_range((vaddr_t)&upage, sizeof upage);
    void* h = install_coproc_handler(NUM_UNKNOWN_HANDLERS, trap_back);
    KT_ASSERT_TRUE(h != nullptr);
    struct proc* p = curlwp->l_proc;
    struct emul* const saved_emul = p->p_emul;
    void* const saved_md = p->p_md.md_syscall;
    struct trapframe* const saved_tf = curlwp->l_md.md_tf;
    p->p_emul = &emul_sorvik;
    syscall_intern(p);
    const u_int cpsr = GetCPSR();
    struct trapframe tf = {};
    tf.tf_spsr = PSR_USR32_MODE | I32_bit | F32_bit;
    tf.tf_pc = (register_t)(uintptr_t)upage.code;
    KT_EXPECT_EQ(exc_test_run_user(&tf), 0);
    SetCPSR(I32_bit | F32_bit, cpsr & (I32_bit | F32_bit));
    p->p_emul = saved_emul;
    p->p_md.md_syscall = saved_md;
    curlwp->l_md.md_tf = saved_tf;
    remove_coproc_handler(h);
    KT_EXPECT_EQ((uint32_t)back.tf_r0, (uint32_t)ENXIO);
    KT_EXPECT_EQ((uint32_t)back.tf_pc, (uint32_t)(uintptr_t)&upage.code[kCalls]);
}
