// Thread creation, parking and the control block of sorvik32 programs; the
// thread calls whose arguments are native are generated plain wrappers.

#include "compat/sorvik32/sorvik32.h"
#include "compat/sorvik32/sorvik32_conv.h"
#include "compat/sorvik32/sorvik32_sig.h"
#include "compat/sorvik32/sorvik32_syscallargs.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/syscallargs_lwp.h"
#include "sys/systm.h"
#include "sys/time.h"

// Turns the thread requests of 32-bit programs into native kernel calls. The three park entry
// points differ in how they read the timeout and where the clock and flags come from, then meet in
// park_common. Thread creation copies in a context, checks it and hands it to do_lwp_create, which
// takes over the buffer on success. The control-block call maps the block and reports its address
// as a 32-bit word.
static_assert(sizeof(ucontext_t) == LWP_UCONTEXT_SIZE);

namespace {

[[nodiscard]] int park_common(int clock_id, int flags, struct timespec* tsp, int32_t unpark,
                              sorvik32_uptr_t hint, sorvik32_uptr_t unparkhint) {
    // The wake-up comes first, so one call can wake a thread and then sleep. An id of 0 means
    // there is nobody to wake; a failed wake-up returns its error without parking.
    if (unpark != 0) {
        const int error = lwp_unpark(unpark, sorvik32_ptr<const void*>(unparkhint));
        if (error != 0) return error;
    }
    return lwp_park(clock_id, flags, tsp, sorvik32_ptr<const void*>(hint));
}

}  // namespace

extern "C" {

int sorvik32__lwp_create(struct lwp* l, const struct sorvik32__lwp_create_args* uap, register_t*) {
    // The new thread loads a whole native context: what the program's
    // 392 bytes do not reach stays zero.
    auto* uc = static_cast<ucontext_t*>(kmem_zalloc(sizeof(ucontext_t), KM_SLEEPOK));
    int error = copyin(sorvik32_ptr<const void*>(SCARG32(uap, ucp)), uc, SORVIK32_UCONTEXT_SIZE);
    // A context without _UC_CPU brings no registers for the new thread to start from.
    if (error == 0 && (uc->uc_flags & _UC_CPU) == 0) error = EINVAL;
    // The registers come from user memory, so they are checked before a thread can load them.
    if (error == 0) error = cpu_mcontext32_validate(l, &uc->uc_mcontext);
    int32_t lid = 0;
    if (error == 0) error = do_lwp_create(l, uc, SCARG32(uap, flags), &lid);
    // Until do_lwp_create succeeds the buffer still belongs to this call, so each earlier failure
    // ends here and frees it.
    if (error != 0) {
        kmem_free(uc, sizeof(ucontext_t));
        return error;
    }
    // From here the context is the new thread's, which may already run.
    return copyout(&lid, sorvik32_ptr<void*>(SCARG32(uap, new_lwp)), sizeof lid);
}

int sorvik32____lwp_park60(struct lwp*, const struct sorvik32____lwp_park60_args* uap, register_t*) {
    struct timespec ts;
    struct timespec* tsp = nullptr;
    // A zero address leaves tsp null, meaning no timeout was given.
    if (SCARG32(uap, ts) != 0) {
        const int error = sorvik32_copyin_timespec(SCARG32(uap, ts), &ts);
        if (error != 0) return error;
        tsp = &ts;
    }
    return park_common(SCARG32(uap, clock_id), SCARG32(uap, flags), tsp, SCARG32(uap, unpark), SCARG32(uap, hint),
                       SCARG32(uap, unparkhint));
}

int compat_60_sorvik32__lwp_park(struct lwp*, const struct compat_60_sorvik32__lwp_park_args* uap, register_t*) {
    struct timespec ts;
    struct timespec* tsp = nullptr;
    if (SCARG32(uap, ts) != 0) {
        const int error = sorvik32_copyin_timespec(SCARG32(uap, ts), &ts);
        if (error != 0) return error;
        tsp = &ts;
    }
    // This call carries no clock or flags, so its timeout is taken as an absolute CLOCK_REALTIME
    // time.
    return park_common(CLOCK_REALTIME, TIMER_ABSTIME, tsp, SCARG32(uap, unpark), SCARG32(uap, hint),
                       SCARG32(uap, unparkhint));
}

int compat_50_sorvik32__lwp_park(struct lwp*, const struct compat_50_sorvik32__lwp_park_args* uap, register_t*) {
    struct timespec ts;
    struct timespec* tsp = nullptr;
    if (SCARG32(uap, ts) != 0) {
        const int error = sorvik32_copyin_timespec50(SCARG32(uap, ts), &ts);
        if (error != 0) return error;
        tsp = &ts;
    }
    return park_common(CLOCK_REALTIME, TIMER_ABSTIME, tsp, SCARG32(uap, unpark), SCARG32(uap, hint),
                       SCARG32(uap, unparkhint));
}

int sorvik32__lwp_ctl(struct lwp*, const struct sorvik32__lwp_ctl_args* uap, register_t*) {
    if ((SCARG32(uap, features) & ~(LWPCTL_FEATURE_CURCPU | LWPCTL_FEATURE_PCTR)) != 0) return ENODEV;
    vaddr_t vaddr = 0;
    const int error = lwp_ctl_alloc(&vaddr);
    if (error != 0) return error;
    // The program's pointer is four bytes wide, so exactly four are written, whatever the size of
    // vaddr_t.
    const uint32_t uaddr = (uint32_t)vaddr;
    return copyout(&uaddr, sorvik32_ptr<void*>(SCARG32(uap, address)), sizeof uaddr);
}

}  // extern "C"
