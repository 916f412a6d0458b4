// Stand-ins for services of the process code that later work brings
// (the process-information sysctl handlers).  Weak, so their definitions replace them.

#include "kern/kern_lwp_internal.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"


// stand-in: process information (the kern.proc, kern.proc2 and
// kern.proc_args handlers): nothing to report yet.
extern "C" __attribute__((weak)) int sysctl_doeproc(SYSCTLFN_ARGS) { return EOPNOTSUPP; }
extern "C" __attribute__((weak)) int sysctl_kern_proc_args(SYSCTLFN_ARGS) { return EOPNOTSUPP; }
