// What the kernel printf needs from terminals and sessions: the current
// process's controlling terminal, and holds on a session for tprintf
// (declared in sys/tty.h).

#include <machine/cpu.h>

#include "lib/libkern/kassert.h"
#include "sys/cons.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/tty.h"

namespace {

// The session whose controlling terminal p has, or null; proc_lock held.
struct session* ctty_session(struct proc* p) {
    if (p == nullptr || (p->p_lflag & PL_CONTROLT) == 0 || p->p_pgrp == nullptr) return nullptr;
    struct session* s = p->p_pgrp->pg_session;
    // A revoked terminal leaves the session without its vnode.
    return s != nullptr && s->s_ttyvp != nullptr ? s : nullptr;
}

}  // namespace

struct tty* prf_curproc_tty(void) {
    struct lwp* l = curlwp;
    struct session* s = ctty_session(l != nullptr ? l->l_proc : nullptr);
    return s != nullptr ? s->s_ttyp : nullptr;
}

// Both take proc_lock unless the caller already holds it (the once-a-second
// CPU-limit check opens and closes its message under it).
// The lock is taken only when the caller does not hold it already.
struct session* prf_session_hold(struct proc* p) NO_THREAD_SAFETY_ANALYSIS {
    const bool take = !mutex_owned(proc_lock);
    if (take) mutex_enter(proc_lock);
    struct session* s = ctty_session(p);
    if (s != nullptr) proc_sesshold(s);
    if (take) mutex_exit(proc_lock);
    return s;
}

void prf_session_release(struct session* s) {
    if (!mutex_owned(proc_lock)) {
        mutex_enter(proc_lock);
        proc_sessrele(s);  // releases proc_lock
        return;
    }
    // The caller keeps proc_lock, so the session cannot go here: a member
    // process still holds it besides this hold.
    KASSERT(s->s_count > 1);
    --s->s_count;
}

struct tty* prf_session_tty(struct session* s) {
    struct tty* tp = s->s_ttyvp != nullptr ? s->s_ttyp : nullptr;
    return tp != nullptr && ttycheckoutq(tp, 0) != 0 ? tp : nullptr;
}
