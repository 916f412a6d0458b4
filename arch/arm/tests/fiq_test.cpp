// The FIQ handler stack, in-kernel.

#include <machine/armreg.h>
#include <machine/cpufunc.h>
#include <machine/fiq.h>
#include <machine/frame.h>
#include <machine/pmap.h>

#include "arch/arm/tests/exception_test_env.h"
#include "arch/cats/dc21285reg.h"
#include "sys/ktest.h"
#include "sys/systm.h"
#include "uvm/uvm_prot.h"

namespace {


// Stand-in handler code: three recognisable words (never run here).
const uint32_t code_a[3] = {0xe1a08008u, 0xe1a09009u, 0xe25ef004u};
const uint32_t code_b[2] = {0xe1a0a00au, 0xe25ef004u};

uint32_t fiq_vector_word(int i) {
    return ((const volatile uint32_t*)(vector_page + FIQ_VECTOR_OFFSET))[i];
}

// The state the machine start-up leaves the FIQ vector in: mapped by the
// kernel pmap and, as the vector page is read-only between installs
// (AP 00), readable through the control register's S bit.  By default the
// tests set S (they run before the start-up sets the control register)
// and leave it set: the vector page stays read-only after a release.
// Without system protection they clear S for their duration, as before
// the start-up, after making the page writable (AP 00 would be no access
// then).  The FIQ-mode r8-r13 the handlers load are the boot's again
// afterwards.
class fiq_test_state {
  public:
    explicit fiq_test_state(bool system_protection = true)
        : protection_(system_protection), saved_control_(cpufuncs.cf_control(0, 0)) {
        exception_test_env_ready();
        if (!protection_) vector_page_setprot(VM_PROT_READ | VM_PROT_WRITE);
        cpufuncs.cf_control(CPU_CONTROL_SYST_ENABLE, protection_ ? CPU_CONTROL_SYST_ENABLE : 0);
        cpu_tlb_flushID();
        u_int s = SetCPSR(F32_bit, F32_bit);
        fiq_getregs(&boot_);
        SetCPSR(F32_bit, s & F32_bit);
    }
    ~fiq_test_state() {
        u_int s = SetCPSR(F32_bit, F32_bit);
        fiq_setregs(&boot_);
        SetCPSR(F32_bit, s & F32_bit);
        if (!protection_) {
            cpufuncs.cf_control(CPU_CONTROL_SYST_ENABLE, saved_control_ & CPU_CONTROL_SYST_ENABLE);
            cpu_tlb_flushID();
        }
    }
    fiq_test_state(const fiq_test_state&) = delete;
    fiq_test_state& operator=(const fiq_test_state&) = delete;

  private:
    bool protection_;
    u_int saved_control_;
    struct fiqregs boot_ = {};
};

}  // namespace

KTEST(fiq, claim_too_big) {
    static uint32_t big[65];
    struct fiqhandler fh = {};
    fh.fh_func = big;
    fh.fh_size = 257;
    KT_EXPECT_EQ(fiq_claim(&fh), EFBIG);
    fh.fh_size = 256 + 4;
    KT_EXPECT_EQ(fiq_claim(&fh), EFBIG);
}

KTEST(fiq, claim_push_release) {
    fiq_test_state state;
    KT_ASSERT_TRUE(exception_test_vector_page_in_pmap());
    const u_int cpsr = GetCPSR();
    struct fiqregs regs_a = {8, 9, 10, 11, 12, 13}, regs_b = {80, 90, 100, 110, 120, 130};
    struct fiqhandler a = {}, b = {}, c = {};
    a.fh_func = (void*)code_a;
    a.fh_size = sizeof code_a;
    a.fh_regs = &regs_a;
    b.fh_func = (void*)code_b;
    b.fh_size = sizeof code_b;
    b.fh_regs = &regs_b;
    b.fh_flags = 0;  // may not be pushed aside
    c = b;
    c.fh_regs = nullptr;

    // Claimed: the code sits at the FIQ vector, FIQs on, FIQ r8-r13 loaded.
    KT_ASSERT_EQ(fiq_claim(&a), 0);
    KT_EXPECT_EQ(fiq_vector_word(0), code_a[0]);
    KT_EXPECT_EQ(fiq_vector_word(2), code_a[2]);
    KT_EXPECT_EQ(GetCPSR() & F32_bit, 0u);
    KT_EXPECT_EQ(GetCPSR() & I32_bit, cpsr & I32_bit);
    struct fiqregs now = {};
    SetCPSR(F32_bit, F32_bit);
    fiq_getregs(&now);
    KT_EXPECT_EQ(now.fr_r8, 8);
    KT_EXPECT_EQ(now.fr_r13, 13);

    // a may not be pushed aside: EBUSY, nothing changes.
    KT_EXPECT_EQ(fiq_claim(&b), EBUSY);
    KT_EXPECT_EQ(fiq_vector_word(0), code_a[0]);

    // With a pushable, b goes on top; a's registers are saved first.
    a.fh_flags = FH_CANPUSH;
    SetCPSR(F32_bit, F32_bit);
    struct fiqregs changed = {1, 2, 3, 4, 5, 6};
    fiq_setregs(&changed);
    KT_ASSERT_EQ(fiq_claim(&b), 0);
    KT_EXPECT_EQ(fiq_vector_word(0), code_b[0]);
    KT_EXPECT_EQ(regs_a.fr_r8, 1);
    KT_EXPECT_EQ(regs_a.fr_r13, 6);
    // b is not pushable.
    KT_EXPECT_EQ(fiq_claim(&c), EBUSY);

    // Releasing b brings a back, code and registers.
    fiq_release(&b);
    KT_EXPECT_EQ(fiq_vector_word(0), code_a[0]);
    SetCPSR(F32_bit, F32_bit);
    fiq_getregs(&now);
    KT_EXPECT_EQ(now.fr_r8, 1);
    SetCPSR(F32_bit, 0);

    // Releasing the only handler installs the null handler, FIQs off.
    fiq_release(&a);
    KT_EXPECT_EQ(fiq_vector_word(0), fiq_nullhandler[0]);
    KT_EXPECT_NE(GetCPSR() & F32_bit, 0u);
    SetCPSR(I32_bit | F32_bit, cpsr & (I32_bit | F32_bit));
}

// The claimed handler is reached through the FIQ vector, and every
// exception after the install still finds its vector, with or without the
// system-protection bit at the time of the install.
KTEST(fiq, claimed_handler_runs) {
    static const struct {
        const char* what;
        bool system_protection;
    } kCases[] = {{"system protection on", true}, {"system protection off", false}};
    for (const auto& c : kCases) {
        fiq_test_state state(c.system_protection);
        KT_ASSERT_TRUE(exception_test_vector_page_in_pmap());
        volatile uint32_t* const csr = (volatile uint32_t*)DC21285_ARMCSR_VBASE;
        constexpr uint32_t kSoftBit = 1u << 1;  // the soft source
        static volatile uint32_t count;
        count = 0;
        struct fiqregs regs = {};
        regs.fr_r8 = (register_t)DC21285_ARMCSR_VBASE;
        regs.fr_r9 = (register_t)(uintptr_t)&count;
        struct fiqhandler fh = {};
        fh.fh_func = (void*)exc_test_fiq_handler;
        fh.fh_size = (size_t)((const char*)exc_test_fiq_handler_end - (const char*)exc_test_fiq_handler);
        fh.fh_regs = &regs;

        printf("# %s\n", c.what);
        KT_ASSERT_EQ(fiq_claim(&fh), 0);
        KT_EXPECT_EQ(fiq_vector_word(0), ((const uint32_t*)exc_test_fiq_handler)[0]);
        csr[0x288 / 4] = kSoftBit;  // FIQ enable set
        csr[0x290 / 4] = kSoftBit;  // raise it: taken at once, FIQs are on
        for (int i = 0; i < 100 && count == 0; ++i) {
        }
        KT_EXPECT_EQ(count, 1u);
        csr[0x28c / 4] = kSoftBit;  // FIQ enable clear
        fiq_release(&fh);
        KT_EXPECT_EQ(fiq_vector_word(0), fiq_nullhandler[0]);
    }
}
