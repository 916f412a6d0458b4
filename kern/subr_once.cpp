// Run-once initialisation.  The first caller runs fn without holding
// oncemtx; everyone else, also one arriving during the run, waits for it
// and returns the same result, a failure included.

#include "sys/once.h"

#include <machine/intr.h>

#include "sys/condvar.h"
#include "sys/mutex.h"

kmutex_t oncemtx;
kcondvar_t oncecv;

void once_init(void) {
    mutex_init(&oncemtx, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&oncecv, "runonce");
}

int _run_once(once_t* o, int (*fn)(void)) {
    mutex_enter(&oncemtx);
    if (o->o_status == ONCE_VIRGIN) {
        o->o_status = ONCE_RUNNING;
        mutex_exit(&oncemtx);
        int error = fn();
        mutex_enter(&oncemtx);
        o->o_error = error;
        o->o_status = ONCE_DONE;
        cv_broadcast(&oncecv);
    } else {
        while (o->o_status != ONCE_DONE) cv_wait(&oncecv, &oncemtx);
    }
    int error = o->o_error;
    mutex_exit(&oncemtx);
    return error;
}
