// Stand-ins for the services the process-information sysctls call
// (kern/kern_proc_sysctl_standin.h).  Weak, so the owner's definitions
// replace them.

#include "kern/kern_proc_sysctl_standin.h"

extern "C" {

// stand-in: terminals.  No terminal exists yet, so none has a foreground
// group or a session.
__attribute__((weak)) struct pgrp* tty_pgrp(struct tty*) { return nullptr; }
__attribute__((weak)) struct session* tty_session(struct tty*) { return nullptr; }

}  // extern "C"
