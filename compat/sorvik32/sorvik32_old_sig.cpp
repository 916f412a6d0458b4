// Release-5.0 sigtimedwait of sorvik32 programs: 8-byte time-outs (32-bit
// seconds), the 128-byte siginfo of the current call.

#include "compat/sorvik32/sorvik32_old.h"
#include "compat/sorvik32/sorvik32_sig.h"
#include "compat/sorvik32/sorvik32_syscallargs.h"

#include "lib/libkern/libkern.h"
#include "sys/signalvar.h"
#include "sys/syscallargs_sig.h"
#include "sys/systm.h"
#include "sys/time.h"

extern "C" {

// Adapts the release-5.0 sigtimedwait to the native sigtimedwait1 by supplying copy callbacks. The
// handler widens its 32-bit user addresses into a native argument record but does not read what
// they point to; the callbacks do the copying, turning 8-byte time-outs into native ones and back.
// The signal set goes through plain copyin, and the siginfo through the current call's routine.
int compat_50_sorvik32_sigtimedwait_fetch_timeout(const void* uaddr, void* kaddr, size_t) {
    struct timespec50 t;
    if (int error = copyin(uaddr, &t, sizeof t); error != 0) return error;
    auto* ts = static_cast<struct timespec*>(kaddr);
    memset(ts, 0, sizeof *ts);
    // Both are signed, so the sign is kept: -1 stays -1 and does not become 4294967295.
    ts->tv_sec = t.tv_sec;
    ts->tv_nsec = t.tv_nsec;
    return 0;
}

int compat_50_sorvik32_sigtimedwait_put_timeout(const void* kaddr, void* uaddr, size_t) {
    const auto* ts = static_cast<const struct timespec*>(kaddr);
    struct timespec50 t;
    // Keeps the low 32 bits: 0x100000001 seconds would go out as 1.
    t.tv_sec = static_cast<int32_t>(ts->tv_sec);
    t.tv_nsec = static_cast<int32_t>(ts->tv_nsec);
    return copyout(&t, uaddr, sizeof t);
}

int compat_50_sorvik32_sigtimedwait_put_info(const void* kaddr, void* uaddr, size_t len) {
    return sorvik32_sigtimedwait_put_info(kaddr, uaddr, len);
}

int compat_50_sorvik32___sigtimedwait(struct lwp* l, const struct compat_50_sorvik32___sigtimedwait_args* uap,
                                      register_t* retval) {
    // A kernel copy of the arguments; its pointer members still hold user addresses, so they may
    // only be used through the copy callbacks.
    struct sys_____sigtimedwait50_args nuap;
    memset(&nuap, 0, sizeof nuap);
    SCARG(&nuap, set) = sorvik32_ptr<const void*>(SCARG32(uap, set));
    SCARG(&nuap, info) = sorvik32_ptr<struct _ksiginfo*>(SCARG32(uap, info));
    SCARG(&nuap, timeout) = sorvik32_ptr<struct timespec*>(SCARG32(uap, timeout));
    // The callbacks go in a fixed order: set in, info out, time-out in, time-out out. The last two
    // must use the same 8-byte layout, since both work on the program's one time-out record.
    return sigtimedwait1(l, &nuap, retval, copyin, compat_50_sorvik32_sigtimedwait_put_info,
                         compat_50_sorvik32_sigtimedwait_fetch_timeout, compat_50_sorvik32_sigtimedwait_put_timeout);
}

}  // extern "C"
