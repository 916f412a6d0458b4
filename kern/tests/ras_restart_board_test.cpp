// A user program's restartable sequence interrupted by a real interrupt
// that switches to another thread: the program must come back at the
// sequence's start when it was stopped strictly inside, and where it was
// otherwise.
//
// The emulator raises host-bridge source kSource when the program's pc
// reaches a chosen instruction (--irq-at-symbol with the user program's
// symbol); the boot argument "ras_irq=N" says how many times the
// sequence's first instruction must then have run (1 at the start itself,
// 2 inside).  Without it nothing is injected and the sequence runs once.

#include <machine/armreg.h>
#include <machine/bootconfig.h>
#include <machine/cpu.h>
#include <machine/frame.h>
#include <machine/intr.h>

#include "arch/cats/dc21285reg.h"
#include "arch/cats/footbridge_intr.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/user_launch.h"
#include "sys/ktest.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/sched.h"
#include "sys/systm.h"

extern "C" const char user_ras_restart_elf[];
extern "C" const char user_ras_restart_elf_end[];

namespace {

constexpr int kSource = 7;
constexpr uint32_t kBit = 1u << kSource;
// Above the test thread, so that the switch at the way back to user mode
// goes to the helper.
constexpr pri_t kHelperPri = PRI_KERNEL_LOCK + 16;

volatile int fired;
volatile register_t interrupted_pc;
volatile int helper_runs;
volatile bool helper_ready;
volatile bool helper_stop;
int helper_chan;

// The other runnable thread: each wakeup is one switch away from the
// interrupted program and one back.
void helper_main(void*) {
    for (;;) {
        helper_ready = true;
        (void)tsleep(&helper_chan, 0, "rashelp", 0);
        if (helper_stop) kthread_exit(0);
        helper_runs = helper_runs + 1;
    }
}

int ras_intr(void* arg) {
    auto* tf = static_cast<struct trapframe*>(arg);
    if ((tf->tf_spsr & PSR_MODE) == PSR_USR32_MODE && fired == 0) {
        fired = 1;
        interrupted_pc = tf->tf_pc;
        // The launcher runs the program on a borrowed stack, where an
        // interrupt's frame need not lie where the last call's did: the
        // switch looks at this one.
        curlwp->l_md.md_tf = tf;
        wakeup(&helper_chan);
        cpu_need_resched(curcpu(), RESCHED_IMMED);
    }
    // Each restart reaches the injection address anew: once is enough.
    for (int i = 0; i < 8; ++i) footbridge_imask[i] |= kBit;
    return 1;
}

}  // namespace

KTEST(user, ras_restart) {
    ktest_cpu::fixture cf;  // the scheduler, for the switch to the helper
    int want = 1;
    const bool injected = get_bootconf_option(boot_args, "ras_irq", BOOTOPT_TYPE_INT, &want);
    struct lwp* helper = nullptr;
    helper_ready = false;
    helper_stop = false;
    helper_runs = 0;
    KT_ASSERT_EQ(kthread_create(kHelperPri, KTHREAD_MPSAFE | KTHREAD_MUSTJOIN, nullptr, helper_main, nullptr,
                                &helper, "rashelp"),
                 0);
    KT_ASSERT_TRUE(ktest_cpu::yield_until(helper_ready));

    const int s = _splraise(SPL_HIGH);
    void* cookie = footbridge_intr_claim(kSource, SPL_SCHED, "ras", ras_intr, nullptr);
    (void)*reinterpret_cast<volatile uint32_t*>(DC21285_ARMCSR_VBASE + DC21285_IRQ_STATUS);
    footbridge_ipending = footbridge_ipending & ~kBit;
    fired = 0;
    interrupted_pc = 0;
    splx(s);

    // The program runs on this thread, which is no system thread while it
    // does: the switch back restarts only user threads' sequences.
    struct lwp* l = curlwp;
    const int saved_flag = l->l_flag & LW_SYSTEM;
    l->l_flag &= ~LW_SYSTEM;
    const char want_arg[2] = {static_cast<char>('0' + want), '\0'};
    const char* const argv[] = {"ras_restart", want_arg, nullptr};
    const char* const envp[] = {nullptr};
    struct user_result r;
    const int error = user_launch(user_ras_restart_elf, (size_t)(user_ras_restart_elf_end - user_ras_restart_elf),
                                  argv, envp, &r);
    l->l_flag |= saved_flag;

    (void)_splraise(SPL_HIGH);
    if (cookie != nullptr) footbridge_intr_disestablish(cookie);
    footbridge_ipending = footbridge_ipending & ~kBit;
    splx(s);
    helper_stop = true;
    wakeup(&helper_chan);
    KT_EXPECT_EQ(kthread_join(helper), 0);

    KT_ASSERT_NE(cookie, nullptr);
    KT_ASSERT_EQ(error, 0);
    KT_ASSERT_TRUE(r.reported);
    KT_EXPECT_EQ(r.failures, 0);
    KT_EXPECT_EQ((int)fired, injected ? 1 : 0);
    // The interrupt really took the CPU to the other thread.
    KT_EXPECT_EQ((int)helper_runs, injected ? 1 : 0);
    if (injected) printf("# interrupted at 0x%08lx\n", (unsigned long)interrupted_pc);
}
