// Stand-ins for the services the time-keeping code calls whose owners come
// later (kern/kern_tc_standin.h).  Each is weak, so the real one replaces
// it.

#include "kern/kern_tc_standin.h"
#include "sys/errno.h"
#include "sys/lwp.h"

extern "C" {

// stand-in: authorisation (the system scope): refuses unless a test
// allows it, and then still refuses the one action (and request, unless
// any) a test may name.
__attribute__((weak)) int kauth_standin_allow;
__attribute__((weak)) int kauth_standin_refuse_action = -1;
__attribute__((weak)) int kauth_standin_refuse_request = -1;
__attribute__((weak)) int kauth_authorize_system(struct kauth_cred*, int action, int req, void*, void*, void*) {
    const bool refused = action == kauth_standin_refuse_action &&
                         (kauth_standin_refuse_request == -1 || req == kauth_standin_refuse_request);
    return kauth_standin_allow && !refused ? 0 : EPERM;
}

// stand-in: processes (the walk of alllwp).  Only thread 0 is known.
__attribute__((weak)) bool tc_lwp_reading(unsigned removals) {
    return lwp0.l_tcgen != 0 && static_cast<unsigned>(lwp0.l_tcgen) <= removals;
}

}  // extern "C"
