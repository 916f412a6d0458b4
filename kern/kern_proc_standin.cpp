// Stand-ins for services of the process code that later work brings
// (restartable atomic sequences, exit).  Weak, so their definitions replace them.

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
