// The sorvik32 indirect calls, 0 (syscall) and 198 (__syscall): the real
// call's number in the first slot (or the low word of a 64-bit pair), its
// arguments after it.  The dispatcher does not trace these two entries, so
// each traces the real call itself: one record per indirect call.

#include "compat/sorvik32/sorvik32.h"
#include "compat/sorvik32/sorvik32_syscallargs.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/lwp.h"
#include "sys/proc.h"

namespace {

// The most slots of an entry that is not indirect (the table's generator
// refuses more).
constexpr int kTraceSlots = 8;

int indirect(struct lwp* l, uint32_t code, const register_t* args, register_t* retval) {
    struct proc* p = l->l_proc;
    const int num = (int)(code & SYSCALL_MASK);
    const struct sysent* sy = &p->p_emul->e_sysent[num];
    if ((sy->sy_flags & SYCALL_INDIRECT) != 0) return ENOSYS;
    if (!p->p_trace_enabled) {
        l->l_sysent = sy;
        const int error = sy->sy_call(l, args, retval);
        l->l_sysent = nullptr;
        return error;
    }
    // The trace sees the real call's slots only, never what lies past them.
    register_t slots[kTraceSlots] = {};
    const int narg = sy->sy_narg < kTraceSlots ? sy->sy_narg : kTraceSlots;
    if (narg > 0) libkern::memcpy(slots, args, (size_t)narg * sizeof slots[0]);
    int error = trace_enter(num, slots, narg);
    if (error != 0) return error;
    l->l_sysent = sy;
    error = sy->sy_call(l, args, retval);
    l->l_sysent = nullptr;
    trace_exit(num, retval, error);
    return error;
}

}  // namespace

extern "C" {

int sorvik32_syscall(struct lwp* l, const struct sorvik32_syscall_args* uap, register_t* retval) {
    return indirect(l, (uint32_t)SCARG32(uap, code), &uap->args[0].pad, retval);
}

int sorvik32____syscall(struct lwp* l, const struct sorvik32____syscall_args* uap, register_t* retval) {
    return indirect(l, uap->code.lo.datum, &uap->args[0].pad, retval);
}

}  // extern "C"
