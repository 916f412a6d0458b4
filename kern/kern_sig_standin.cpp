// Stand-ins for the signal services of the process code
// (kern/kern_sig_standin.h).  Each is weak, so the real one replaces it.

#include "kern/kern_sig_standin.h"

extern "C" {

// stand-in: processes (signals).  No process takes signals yet: the
// signal is dropped, so none is ever pending.
__attribute__((weak)) void kpsignal(struct proc*, ksiginfo_t*, void*) {}
// stand-in: processes (signals).  Through kpsignal, so dropped too.
__attribute__((weak)) void psignal(struct proc* p, int signo) {
    ksiginfo_t ksi{};
    ksi.ksi_signo = signo;
    kpsignal(p, &ksi, nullptr);
}
// stand-in: processes (signals)
__attribute__((weak)) int sigispending(struct lwp*, int) { return 0; }

}  // extern "C"

