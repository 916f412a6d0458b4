// The big kernel lock and assert_sleepable.

#include "sys/lock.h"

#include <machine/atomic.h>
#include <machine/cpu.h>
#include <machine/intr.h>

#include "sys/cpu_data.h"
#include "sys/lwp.h"
#include "sys/systm.h"

volatile uint8_t kernel_lock;
uint8_t kernel_lock_dodebug;

namespace {

void _kernel_lock_dump(const volatile void*) {
    struct cpu_info* ci = curcpu();
    printf_nolog("curcpu holds : %18d wanted by: %#018lx\n", static_cast<int>(ci->ci_biglock_count),
                 reinterpret_cast<unsigned long>(ci->ci_biglock_wanted));
}

// The empty back-off hook of the spin loop.
void nullop_backoff() {}

}  // namespace

const struct lockops _kernel_lock_ops = {"Kernel lock", 1, _kernel_lock_dump};

void kernel_lock_init(void) {
    kernel_lock = 0;
    kernel_lock_dodebug = 0;
}

void _kernel_lock(int nlocks) {
    struct cpu_info* ci = curcpu();
    struct lwp* l = curlwp;
    int s = splvm();
    if (ci->ci_biglock_count != 0) {
        ci->ci_biglock_count += nlocks;
        l->l_blcnt += nlocks;
        splx(s);
        return;
    }
    if (atomic_swap_8(&kernel_lock, 1) == 0) {
        ci->ci_biglock_count = nlocks;
        l->l_blcnt = nlocks;
        splx(s);
        return;
    }

    // Contended (only with another CPU, which this machine lacks).
    membar_producer();
    struct lwp* owant = ci->ci_biglock_wanted;
    ci->ci_biglock_wanted = l;
    do {
        splx(s);
        while (kernel_lock == 1) nullop_backoff();
        s = splvm();
    } while (atomic_swap_8(&kernel_lock, 1) != 0);
    ci->ci_biglock_count = nlocks;
    l->l_blcnt = nlocks;
    splx(s);
    (void)atomic_swap_ptr(&ci->ci_biglock_wanted, owant);
    membar_enter();
}

void _kernel_unlock(int nlocks, int* countp) {
    struct cpu_info* ci = curcpu();
    struct lwp* l = curlwp;
    int olocks = l->l_blcnt;
    if (olocks == 0) {
        if (countp != nullptr) *countp = 0;
        return;
    }
    if (nlocks == 0)
        nlocks = olocks;
    else if (nlocks == -1)
        nlocks = 1;

    int s = splvm();
    if (static_cast<int>(ci->ci_biglock_count) == nlocks) {
        l->l_blcnt -= nlocks;
        membar_exit();
        kernel_lock = 0;
        ci->ci_biglock_count = 0;
        splx(s);
        if (l->l_dopreempt) kpreempt(0);
    } else {
        ci->ci_biglock_count -= nlocks;
        l->l_blcnt -= nlocks;
        splx(s);
    }
    if (countp != nullptr) *countp = olocks;
}

bool _kernel_locked_p(void) { return kernel_lock == 1; }

void assert_sleepable(void) {
    if (panicstr != nullptr) return;

    struct lwp* l = curlwp;
    struct cpu_info* ci;
    struct lwp* onproc;
    struct lwp* idle;
    uint64_t pctr;
    do {
        pctr = l->l_ncsw;
        ci = curcpu();
        onproc = ci->ci_onproc;
        idle = ci->ci_idlelwp;
    } while (pctr != l->l_ncsw);

    const char* reason = nullptr;
    if (onproc == idle && !cold)
        reason = "idle";
    else if (cpu_intr_p() && (l->l_pflag & LP_INTR) == 0)
        reason = "interrupt";
    else if ((l->l_pflag & LP_INTR) != 0)
        reason = "softint";
    if (reason != nullptr)
        panic("%s: %s caller=%p", "assert_sleepable", reason, __builtin_return_address(0));
}
