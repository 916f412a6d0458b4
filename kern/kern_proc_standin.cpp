// Stand-ins for services of the process code that later work brings
// (restartable atomic sequences, exit, the process-information sysctl
// handlers).  Weak, so their definitions replace them.

#include "kern/kern_lwp_internal.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// stand-in: processes (restartable atomic sequences): none is registered.
extern "C" __attribute__((weak)) void* ras_lookup(struct proc*, void*) { return reinterpret_cast<void*>(-1); }

// stand-in: exit.  Until process exit exists, no process's last LWP may
// exit.
extern "C" __attribute__((weak)) void exit1(struct lwp*, int, int) {
    panic("exit1: process exit is not built yet");
}

// stand-in: process information (the kern.proc, kern.proc2 and
// kern.proc_args handlers): nothing to report yet.
extern "C" __attribute__((weak)) int sysctl_doeproc(SYSCTLFN_ARGS) { return EOPNOTSUPP; }
extern "C" __attribute__((weak)) int sysctl_kern_proc_args(SYSCTLFN_ARGS) { return EOPNOTSUPP; }
