// Stand-ins for the boot thread, process 0 and the process list, until the
// process and LWP code exists (it defines them with their full set-up).
// Weak, so its definitions replace them.

#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"

// stand-in: processes
__attribute__((weak)) struct lwp lwp0;
__attribute__((weak)) struct proc proc0;
__attribute__((weak)) kmutex_t* proc_lock;
__attribute__((weak)) struct proc* allproc_head;
extern "C" __attribute__((weak)) struct proc* allproc_first(void) { return allproc_head; }
