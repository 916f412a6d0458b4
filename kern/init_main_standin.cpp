// Stand-in for process 1's start function, which start-up's fork of
// process 1 names (kern/init_main.cpp).  Weak, so the real one replaces
// it.

#include "kern/init_main_standin.h"

#include "lib/libkern/libkern.h"
#include "sys/condvar.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"

extern "C" {

extern kcondvar_t lbolt;

// stand-in: start-up (process 1 executing init).  Process 1 waits, as it
// will, until start-up releases it; with no program execution yet it can
// go no further.
__attribute__((weak)) int start_init_exec;
__attribute__((weak)) void start_init(void* arg) {
    struct lwp* l = static_cast<struct lwp*>(arg);
    struct proc* p = l->l_proc;
    strlcpy(p->p_comm, "init", sizeof p->p_comm);
    mutex_enter(proc_lock);
    while (start_init_exec == 0) cv_wait(&lbolt, proc_lock);
    mutex_exit(proc_lock);
    panic("start_init: program execution is not built yet");
}

}  // extern "C"
