// What the kernel printf needs from terminals and sessions: the current
// process's controlling terminal, and holds on a session for tprintf.
// See kern/subr_prf_seam.h.

#include <machine/cpu.h>

#include "kern/subr_prf_seam.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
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

struct session* prf_session_hold(struct proc* p) {
    mutex_enter(proc_lock);
    struct session* s = ctty_session(p);
    if (s != nullptr) proc_sesshold(s);
    mutex_exit(proc_lock);
    return s;
}

void prf_session_release(struct session* s) {
    mutex_enter(proc_lock);
    proc_sessrele(s);  // releases proc_lock
}

struct tty* prf_session_tty(struct session* s) {
    struct tty* tp = s->s_ttyvp != nullptr ? s->s_ttyp : nullptr;
    return tp != nullptr && ttycheckoutq(tp, 0) != 0 ? tp : nullptr;
}
