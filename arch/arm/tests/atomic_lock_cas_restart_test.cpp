// The restart of an interrupted compare-and-swap, with a real interrupt.
//
// The emulator raises host-bridge source kSource each time the pc reaches
// one chosen address (--irq-at _lock_cas+N:7), and the boot argument
// "lock_cas_irq=N" tells the test which N that is.  The handler changes
// the word the compare-and-swap is working on.  Interrupted after its load
// and before its store (N = 4, 8), the sequence must start over and see the
// handler's value; interrupted before the load (N = 0) it sees it anyway;
// interrupted after the store (N = 12, _lock_cas_end) it must not start
// over, or it would compare again against the handler's value.  Without
// the boot argument nothing is injected and the operation is plain.
//
// The rewind is for the kernel's own compare-and-swap only: user code
// running the same instructions (the page holding them made user-
// accessible for the test) is interrupted at the same addresses and must
// resume where it was.

#include <machine/armreg.h>
#include <machine/atomic.h>
#include <machine/bootconfig.h>
#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/frame.h>
#include <machine/intr.h>
#include <machine/undefined.h>

#include "arch/arm/tests/exception_test_env.h"
#include "arch/arm/tests/user_window.h"
#include "arch/cats/dc21285reg.h"
#include "arch/cats/footbridge_intr.h"
#include "lib/libkern/libkern.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/systm.h"

namespace {

constexpr int kSource = 7;
constexpr uint32_t kBit = 1u << kSource;

volatile uint32_t word;
volatile uint32_t* target = &word;  // the word the handler changes
volatile bool armed;
volatile int calls;
volatile register_t interrupted_pc;
volatile register_t interrupted_spsr;

// Runs with the frame of the interrupted context.  Every call (armed or
// not) then blocks the source at all levels until the masks are computed
// again, because each restart reaches the injection address anew and would
// otherwise be interrupted for ever.
int lock_cas_intr(void* arg) {
    auto* tf = static_cast<struct trapframe*>(arg);
    if (armed) {
        armed = false;
        interrupted_pc = tf->tf_pc;
        interrupted_spsr = tf->tf_spsr;
        calls = calls + 1;
        *target = *target + 1;
    }
    for (int i = 0; i < 8; ++i) footbridge_imask[i] |= kBit;
    return 1;
}

// N of "lock_cas_irq=N", or -1.
int injected_offset() {
    int n = -1;
    return get_bootconf_option(boot_args, "lock_cas_irq", BOOTOPT_TYPE_INT, &n) ? n : -1;
}

inline void cpsr_write_c(uint32_t v) { __asm volatile("msr cpsr_c, %0" ::"r"(v) : "memory", "cc"); }

}  // namespace

KTEST(lock_cas_restart, interrupted_cas) {
    const int offset = injected_offset();
    const uint32_t cpsr = cpsr_get();
    cpsr_write_c(cpsr | 0x80);  // IRQs off while setting up
    const int s = _splraise(SPL_HIGH);

    void* cookie = footbridge_intr_claim(kSource, SPL_SCHED, "lock_cas", lock_cas_intr, nullptr);
    // Drop anything the set-up latched: the only arrival that counts is
    // the compare-and-swap's.
    (void)*reinterpret_cast<volatile uint32_t*>(DC21285_ARMCSR_VBASE + DC21285_IRQ_STATUS);
    footbridge_ipending = footbridge_ipending & ~kBit;

    word = 0;
    calls = 0;
    interrupted_pc = 0;
    armed = true;
    splx(SPL_VM);  // below the handler's level
    cpsr_write_c(cpsr & ~0x80u);
    const uint32_t r = atomic_cas_32(&word, 0, 100);
    cpsr_write_c(cpsr | 0x80);
    armed = false;

    (void)_splraise(SPL_HIGH);
    if (cookie != nullptr) footbridge_intr_disestablish(cookie);
    footbridge_ipending = footbridge_ipending & ~kBit;
    splx(s);
    cpsr_write_c(cpsr);

    KT_ASSERT_NE(cookie, nullptr);
    const register_t start = (register_t)(uintptr_t)_lock_cas;
    if (offset < 0) {
        KT_EXPECT_EQ((int)calls, 0);
        KT_EXPECT_EQ(r, 0u);
        KT_EXPECT_EQ((uint32_t)word, 100u);
        return;
    }
    printf("# interrupt at _lock_cas+%d\n", offset);
    KT_ASSERT_EQ((int)calls, 1);
    KT_EXPECT_EQ((register_t)interrupted_pc, start + offset);
    if (offset < 12) {
        // Started over (or not yet begun): it saw the handler's 1.
        KT_EXPECT_EQ(r, 1u);
        KT_EXPECT_EQ((uint32_t)word, 1u);
    } else {
        // Finished before the interrupt: stored 100, then the handler's +1.
        KT_EXPECT_EQ(r, 0u);
        KT_EXPECT_EQ((uint32_t)word, 101u);
    }
}

namespace {

// User code: calls _lock_cas (address in r6) with r0-r2 as set in the
// frame, then traps back with the result in r0.
extern "C" const uint32_t lock_cas_user_code[];
extern "C" const uint32_t lock_cas_user_code_end[];
asm(".pushsection .text\n"
    ".balign 4\n"
    ".global lock_cas_user_code\n"
    ".global lock_cas_user_code_end\n"
    "lock_cas_user_code:\n"
    "  mov lr, pc\n"
    "  mov pc, r6\n"
    "  .word 0xe7f000f0\n"
    "1: b 1b\n"
    "lock_cas_user_code_end:\n"
    ".popsection");

struct alignas(4096) user_page {
    uint32_t code[16];
    uint32_t data[16];
};
user_page upage;

struct trapframe back;  // the frame of the trap back
int backs;

int user_trap_back(u_int, u_int insn, struct trapframe* tf, int code) {
    if (code != FAULT_USER || insn != 0xe7f000f0u) return 1;
    back = *tf;
    backs++;
    exc_test_user_return();
}

}  // namespace

KTEST(lock_cas_restart, user_mode_cas_is_not_rewound) {
    const int offset = injected_offset();
    exception_test_env_ready();
    ktest_user::user_window data_window(&upage);
    ktest_user::user_window text_window(reinterpret_cast<const void*>(&_lock_cas));
    KT_ASSERT_TRUE(data_window.ok() && text_window.ok());
    libkern::memcpy(upage.code, lock_cas_user_code,
                    (const char*)lock_cas_user_code_end - (const char*)lock_cas_user_code);
    cpu_icache_sync_range((vaddr_t)&upage, sizeof upage);
    void* h = install_coproc_handler(NUM_UNKNOWN_HANDLERS, user_trap_back);
    KT_ASSERT_TRUE(h != nullptr);
    struct trapframe* const saved_tf = curlwp->l_md.md_tf;

    const uint32_t cpsr = cpsr_get();
    cpsr_write_c(cpsr | 0x80);
    const int s = _splraise(SPL_HIGH);
    void* cookie = footbridge_intr_claim(kSource, SPL_SCHED, "lock_cas", lock_cas_intr, nullptr);
    (void)*reinterpret_cast<volatile uint32_t*>(DC21285_ARMCSR_VBASE + DC21285_IRQ_STATUS);
    footbridge_ipending = footbridge_ipending & ~kBit;

    upage.data[0] = 0;
    target = &upage.data[0];
    calls = 0;
    interrupted_pc = 0;
    interrupted_spsr = 0;
    backs = 0;
    armed = true;
    splx(SPL_VM);
    struct trapframe tf = {};
    tf.tf_spsr = PSR_USR32_MODE | F32_bit;  // IRQs on in user mode
    tf.tf_r0 = (register_t)(uintptr_t)&upage.data[0];
    tf.tf_r1 = 0;
    tf.tf_r2 = 100;
    tf.tf_r6 = (register_t)(uintptr_t)&_lock_cas;
    tf.tf_pc = (register_t)(uintptr_t)upage.code;
    if (cookie != nullptr) KT_EXPECT_EQ(exc_test_run_user(&tf), 0);
    cpsr_write_c(cpsr | 0x80);
    armed = false;
    target = &word;

    (void)_splraise(SPL_HIGH);
    if (cookie != nullptr) footbridge_intr_disestablish(cookie);
    footbridge_ipending = footbridge_ipending & ~kBit;
    splx(s);
    cpsr_write_c(cpsr);
    curlwp->l_md.md_tf = saved_tf;
    remove_coproc_handler(h);

    KT_ASSERT_NE(cookie, nullptr);
    KT_ASSERT_EQ(backs, 1);
    const uint32_t r = (uint32_t)back.tf_r0;
    if (offset < 0) {
        KT_EXPECT_EQ((int)calls, 0);
        KT_EXPECT_EQ(r, 0u);
        KT_EXPECT_EQ(upage.data[0], 100u);
        return;
    }
    KT_ASSERT_EQ((int)calls, 1);
    KT_EXPECT_EQ((register_t)interrupted_pc, (register_t)(uintptr_t)&_lock_cas + offset);
    KT_EXPECT_EQ((uint32_t)interrupted_spsr & PSR_MODE, (uint32_t)PSR_USR32_MODE);
    if (offset == 0) {
        // Before the load: it saw the handler's 1.
        KT_EXPECT_EQ(r, 1u);
        KT_EXPECT_EQ(upage.data[0], 1u);
    } else {
        // Resumed where it was: the value loaded before the interrupt
        // compared equal, so 100 was stored (over the handler's 1 when
        // the store came after it).
        const uint32_t want = offset < 12 ? 100u : 101u;
        KT_EXPECT_EQ(r, 0u);
        KT_EXPECT_EQ(upage.data[0], want);
    }
}
