// Passive serialization: lock-free readers and writers that wait for them.
// A reader raises the level to SPL_SOFTSERIAL for its read section, so it
// is never switched away inside it; a writer that unlinked an object calls
// pserialize_perform, which returns once every running CPU passed two
// switch points, after which no reader can still see the object.
#pragma once

#include "sys/kcpuset.h"

struct lwp;

// A writer's request; fields guarded by psz_lock while queued.
typedef struct pserialize {
    struct {
        struct pserialize* tqe_next;
        struct pserialize** tqe_prev;
    } psz_chain;              // in one of the three request queues
    struct lwp* psz_owner;    // the thread in pserialize_perform
    kcpuset_t* psz_target;    // CPUs that must pass
    kcpuset_t* psz_pass;      // CPUs that passed in this round
} * pserialize_t;

extern "C" {
void pserialize_init(void);
// May sleep.
pserialize_t pserialize_create(void);
void pserialize_destroy(pserialize_t psz);
// The caller holds the writers' own lock; sleeps.  Nothing after a panic.
void pserialize_perform(pserialize_t psz);
int pserialize_read_enter(void);
void pserialize_read_exit(int s);
// Called at every switch point (mi_switch, the soft-interrupt dispatcher).
void pserialize_switchpoint(void);
}
