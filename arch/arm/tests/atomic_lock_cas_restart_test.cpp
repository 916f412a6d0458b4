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

#include <machine/atomic.h>
#include <machine/cpu.h>
#include <machine/frame.h>
#include <machine/intr.h>

#include "arch/cats/dc21285reg.h"
#include "arch/cats/footbridge_intr.h"
#include "sys/ktest.h"
#include "sys/systm.h"

namespace {

constexpr int kSource = 7;
constexpr uint32_t kBit = 1u << kSource;

volatile uint32_t word;
volatile bool armed;
volatile int calls;
volatile register_t interrupted_pc;

// Runs with the frame of the interrupted context.  Every call (armed or
// not) then blocks the source at all levels until the masks are computed
// again, because each restart reaches the injection address anew and would
// otherwise be interrupted for ever.
int lock_cas_intr(void* arg) {
    auto* tf = static_cast<struct trapframe*>(arg);
    if (armed) {
        armed = false;
        interrupted_pc = tf->tf_pc;
        calls = calls + 1;
        word = word + 1;
    }
    for (int i = 0; i < 8; ++i) footbridge_imask[i] |= kBit;
    return 1;
}

// N of "lock_cas_irq=N", or -1.
int injected_offset() {
    static const char key[] = "lock_cas_irq=";
    for (const char* s = boot_args; s != nullptr && *s != '\0'; ++s) {
        size_t i = 0;
        while (key[i] != '\0' && s[i] == key[i]) ++i;
        if (key[i] != '\0') continue;
        int n = 0;
        for (s += i; *s >= '0' && *s <= '9'; ++s) n = n * 10 + (*s - '0');
        return n;
    }
    return -1;
}

inline uint32_t cpsr_read() {
    uint32_t v;
    __asm volatile("mrs %0, cpsr" : "=r"(v));
    return v;
}
inline void cpsr_write_c(uint32_t v) { __asm volatile("msr cpsr_c, %0" ::"r"(v) : "memory", "cc"); }

}  // namespace

KTEST(lock_cas_restart, interrupted_cas) {
    const int offset = injected_offset();
    const uint32_t cpsr = cpsr_read();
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
