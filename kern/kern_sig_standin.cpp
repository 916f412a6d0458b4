// Stand-ins for the signal and credential services of the process code
// (kern/kern_sig_standin.h).  Each is weak, so the real one replaces it.

#include "kern/kern_sig_standin.h"

extern "C" {

// stand-in: processes (signals).  No process takes signals yet: the
// signal is dropped, so none is ever pending.
__attribute__((weak)) void kpsignal(struct proc*, ksiginfo_t*, void*) {}
// stand-in: processes (signals)
__attribute__((weak)) bool sigispending(struct proc*, int) { return false; }

// stand-in: processes (credentials).  Every credential is the super-user's.
__attribute__((weak)) uint32_t kauth_cred_getuid(struct kauth_cred*) { return 0; }

}  // extern "C"
