// Stand-ins for the selection records of select and poll (sys/select.h).
// Weak, so the owner's definitions replace them.

#include "sys/select.h"

#include "lib/libkern/libkern.h"

extern "C" {

// stand-in: descriptors (select and poll).  No poll call exists yet, so
// no thread is ever recorded; notes attached by event queues are told.
__attribute__((weak)) void selinit(struct selinfo* sip) { memset(sip, 0, sizeof *sip); }
__attribute__((weak)) void seldestroy(struct selinfo*) {}
__attribute__((weak)) void selrecord(struct lwp*, struct selinfo*) {}
__attribute__((weak)) void selnotify(struct selinfo* sip, int, long hint) { knote(&sip->sel_klist, hint); }

}  // extern "C"
